#!/usr/bin/env bash
# Builds the art's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (default 120) on a small seed corpus.
# Usage: shell/games/art/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/games-art-fuzz}
mkdir -p "$out/obj" "$out/art_corpus"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -fno-sanitize-recover=undefined -I"$top/shell")
sanitizers=address,undefined
sources=(shell/games/art/images.cpp shell/games/art/sgdb.cpp shell/games/web/webservices.cpp
         shell/games/web/titles.cpp shell/games/stores/mainexe.cpp shell/games/stores/gameroots.cpp
         shell/games/stores/gameroots_linux.cpp shell/base/http/httpclient.cpp
         shell/base/http/httpclient_linux.cpp shell/base/fileutil.cpp shell/base/fileutil_linux.cpp
         shell/base/clock.cpp shell/base/streamlog.cpp shell/base/streamlog_linux.cpp)
parallel=${FUZZ_JOBS:-4}
running() { jobs -rp | wc -l; }
for f in "${sources[@]}"; do
  while (( $(running) >= parallel )); do wait -n; done
  "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitizers -c "$top/$f" -o "$out/obj/${f//\//_}.o" &
done
wait
"$cxx" "${flags[@]}" -fsanitize=fuzzer,$sanitizers "$top/shell/games/art/fuzz/art_fuzz.cpp" "$out"/obj/*.o \
  -pthread -lcurl -lcrypto -o "$out/art_fuzz"
printf '{"success":true,"data":[{"id":5001,"name":"Iron Tide"},{"id":1.5e300,"name":"Iron Tide 2"},{"id":"7","name":"IRON TIDE"}]}' \
  > "$out/art_corpus/games"
printf '{"success":true,"data":[{"url":"http://x/a.png"},{"thumb":"y"},7]}' > "$out/art_corpus/images"
printf 'RIFF\x10\x00\x00\x00WEBPVP8 ' > "$out/art_corpus/webp"
log=$out/art_fuzz.log
status=0
(cd "$out" && ./art_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
   -artifact_prefix="$out/art_fuzz-" "$out/art_corpus" >"$log" 2>&1) || status=1
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
echo "art_fuzz: $runs executions in ${seconds}s (log $log)"
exit $status
