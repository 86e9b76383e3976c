#!/usr/bin/env bash
# Builds the fuzz targets of the icon readers and the image data URL decoder
# with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds (default 120) on a small seed corpus:
# the icon test fixture (testdata/icon_exe.py) when its tools are there.
# Usage: shell/games/media/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../../.." && pwd)
out=${2:-$top/build/games-media-fuzz}
fuzz_jobs=3
source "$top/scripts/fuzzlib.sh"
sources=(shell/games/media/media.cpp shell/games/media/peicon.cpp shell/games/stores/steamclient.cpp shell/games/stores/steamclient_linux.cpp
         shell/games/stores/vdf.cpp shell/base/fileutil.cpp shell/base/fileutil_linux.cpp shell/base/streamlog.cpp
         shell/base/streamlog_linux.cpp shell/base/clock.cpp)
fuzz_compile "${sources[@]}"
targets=(peicon ico dataurl)
for t in "${targets[@]}"; do
  fuzz_link "${t}_fuzz" "$here/${t}_fuzz.cpp" "$out"/obj/*.o -pthread -lcrypto
  mkdir -p "$out/${t}_corpus"
done
fuzz_wait
# Seeds: the fixture's program and icons, or the smallest forms by hand.
if python3 "$here/../testdata/icon_exe.py" build "$out/fixture" >/dev/null 2>&1; then
  cp "$out/fixture/icons.exe" "$out/peicon_corpus/"
  cp "$out/fixture/"*.ico "$out/ico_corpus/"
fi
printf 'MZ' > "$out/peicon_corpus/mz"
printf '\0\0\1\0\1\0' > "$out/ico_corpus/head"
printf 'data:image/png;base64,iVBORw0K\r\nGgo=' > "$out/dataurl_corpus/png"
printf 'data:image/svg+xml;base64,PHN2Zy8+' > "$out/dataurl_corpus/svg"
fuzz_scratch "$out/fixture"
for t in "${targets[@]}"; do
  fuzz_run "${t}_fuzz" "$out/${t}_corpus" "$out/${t}_fuzz.log" -max_len=400000
done
exit $fuzz_status
