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
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -fno-sanitize-recover=undefined -I"$top/shell")
sanitizers=address,undefined
games=(vdf gameroots gameroots_linux steamclient steamclient_linux mainexe scanners registry_linux)
base=(fileutil fileutil_linux streamlog streamlog_linux clock)
sources=()
for f in "${games[@]}"; do sources+=("shell/games/stores/$f.cpp"); done
for f in "${base[@]}"; do sources+=("shell/base/$f.cpp"); done
# The scan's code once, then each target linked on its own.
mkdir -p "$out/obj"
parallel=${FUZZ_JOBS:-4}
running() { jobs -rp | wc -l; }
for f in "${sources[@]}"; do
  while (( $(running) >= parallel )); do wait -n; done
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "$top/$f" -o "$out/obj/${f//\//_}.o" &
done
wait
for t in vdf mountinfo epic; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,$sanitizers "$top/shell/games/stores/fuzz/${t}_fuzz.cpp" "$out"/obj/*.o \
    -pthread -lcrypto -o "$out/${t}_fuzz" &
  mkdir -p "$out/${t}_corpus"
done
wait
status=0
# The targets write their files and the scan's log lines into a folder of the run,
# never into the user's temp folder or stream log.
scratch=$out/scratch
rm -rf "$scratch"
mkdir -p -m 700 "$scratch/tmp" "$scratch/run"
trap 'rm -rf "$scratch"' EXIT
printf '"libraryfolders"\n{\n\t"0" { "path" "C:\\\\Steam" "apps" { "1" "2" } }\n\t"1" "D:\\\\Old"\n}\n' > "$out/vdf_corpus/libs"
printf '"AppState" { "name" "A \\"B\\"" // x\n "installdir" "A" [$WIN32] }' > "$out/vdf_corpus/manifest"
printf '28 0 259:1 / / rw - btrfs /dev/nvme0n1p1 rw\n31 28 8:17 / /mnt/a\\040b rw - ntfs3 /dev/sdb1 rw\n' > "$out/mountinfo_corpus/m"
printf '{"bIsApplication": true, "DisplayName": "X", "InstallLocation": "/nonexistent", "LaunchExecutable": "x.exe"}' > "$out/epic_corpus/m"
for t in vdf mountinfo epic; do
  log=$out/${t}_fuzz.log
  (cd "$out" && TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/run ./"${t}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
     -artifact_prefix="$out/${t}_fuzz-" "$out/${t}_corpus" >"$log" 2>&1) || status=1
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "${t}_fuzz: $runs executions in ${seconds}s (log $log)"
done
exit $status
