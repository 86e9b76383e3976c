#!/usr/bin/env bash
# Builds the fuzz targets of the library scan's parsers with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for the given
# number of seconds (default 120) on a small seed corpus.
# Usage: shell/games/stores/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/games-fuzz}
mkdir -p "$out"
source "$top/scripts/fuzzlib.sh"
games=(vdf gameroots gameroots_linux steamclient steamclient_linux mainexe scanners registry_linux)
base=(fileutil fileutil_linux streamlog streamlog_linux clock)
sources=()
for f in "${games[@]}"; do sources+=("shell/games/stores/$f.cpp"); done
for f in "${base[@]}"; do sources+=("shell/base/$f.cpp"); done
# The scan's code once, then each target linked on its own.
fuzz_compile "${sources[@]}"
for t in vdf mountinfo epic; do
  fuzz_link "${t}_fuzz" "$top/shell/games/stores/fuzz/${t}_fuzz.cpp" "$out"/obj/*.o -pthread -lcrypto
  mkdir -p "$out/${t}_corpus"
done
fuzz_wait
# The targets write their files and the scan's log lines into a folder of the run,
# never into the user's temp folder or stream log.
fuzz_scratch
printf '"libraryfolders"\n{\n\t"0" { "path" "C:\\\\Steam" "apps" { "1" "2" } }\n\t"1" "D:\\\\Old"\n}\n' > "$out/vdf_corpus/libs"
printf '"AppState" { "name" "A \\"B\\"" // x\n "installdir" "A" [$WIN32] }' > "$out/vdf_corpus/manifest"
printf '28 0 259:1 / / rw - btrfs /dev/nvme0n1p1 rw\n31 28 8:17 / /mnt/a\\040b rw - ntfs3 /dev/sdb1 rw\n' > "$out/mountinfo_corpus/m"
printf '{"bIsApplication": true, "DisplayName": "X", "InstallLocation": "/nonexistent", "LaunchExecutable": "x.exe"}' > "$out/epic_corpus/m"
for t in vdf mountinfo epic; do
  fuzz_run "${t}_fuzz" "$out/${t}_corpus" "$out/${t}_fuzz.log"
done
exit $fuzz_status
