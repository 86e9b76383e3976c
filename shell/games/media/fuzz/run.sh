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
mkdir -p "$out/obj"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -fno-sanitize-recover=undefined -I"$top/shell")
sanitizers=address,undefined
sources=(shell/games/media/media.cpp shell/games/media/peicon.cpp shell/games/stores/steamclient.cpp shell/games/stores/steamclient_linux.cpp
         shell/games/stores/vdf.cpp shell/base/fileutil.cpp shell/base/fileutil_linux.cpp shell/base/streamlog.cpp
         shell/base/streamlog_linux.cpp shell/base/clock.cpp)
parallel=${FUZZ_JOBS:-3}
running() { jobs -rp | wc -l; }
for f in "${sources[@]}"; do
  while (( $(running) >= parallel )); do wait -n; done
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "$top/$f" -o "$out/obj/${f//\//_}.o" &
done
wait
targets=(peicon ico dataurl)
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer,$sanitizers "$here/${t}_fuzz.cpp" "$out"/obj/*.o -pthread -lcrypto \
    -o "$out/${t}_fuzz"
  mkdir -p "$out/${t}_corpus"
done
# Seeds: the fixture's program and icons, or the smallest forms by hand.
if python3 "$here/../testdata/icon_exe.py" build "$out/fixture" >/dev/null 2>&1; then
  cp "$out/fixture/icons.exe" "$out/peicon_corpus/"
  cp "$out/fixture/"*.ico "$out/ico_corpus/"
fi
printf 'MZ' > "$out/peicon_corpus/mz"
printf '\0\0\1\0\1\0' > "$out/ico_corpus/head"
printf 'data:image/png;base64,iVBORw0K\r\nGgo=' > "$out/dataurl_corpus/png"
printf 'data:image/svg+xml;base64,PHN2Zy8+' > "$out/dataurl_corpus/svg"
scratch=$out/scratch
mkdir -p "$scratch/tmp" "$scratch/run"
trap 'rm -rf "$scratch" "$out/fixture"' EXIT
status=0
for t in "${targets[@]}"; do
  log=$out/${t}_fuzz.log
  (cd "$out" && TMPDIR=$scratch/tmp XDG_RUNTIME_DIR=$scratch/run ./"${t}_fuzz" -max_total_time="$seconds" \
     -rss_limit_mb=2048 -timeout=10 -max_len=400000 -print_final_stats=1 -artifact_prefix="$out/${t}_fuzz-" \
     "$out/${t}_corpus" >"$log" 2>&1) || status=1
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "${t}_fuzz: $runs executions in ${seconds}s (log $log)"
done
exit $status
