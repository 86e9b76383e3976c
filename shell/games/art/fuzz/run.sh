#!/usr/bin/env bash
# Builds the art's fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (default 120) on a small seed corpus.
# Usage: shell/games/art/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/games-art-fuzz}
mkdir -p "$out/art_corpus"
source "$top/scripts/fuzzlib.sh"
sources=(shell/games/art/images.cpp shell/games/art/sgdb.cpp shell/games/web/webservices.cpp
         shell/games/web/titles.cpp shell/games/stores/mainexe.cpp shell/games/stores/gameroots.cpp
         shell/games/stores/gameroots_linux.cpp shell/base/http/httpclient.cpp
         shell/base/http/httpclient_linux.cpp shell/base/fileutil.cpp shell/base/fileutil_linux.cpp
         shell/base/clock.cpp shell/base/streamlog.cpp shell/base/streamlog_linux.cpp)
fuzz_compile "${sources[@]}"
fuzz_link art_fuzz "$top/shell/games/art/fuzz/art_fuzz.cpp" "$out"/obj/*.o -pthread -lcurl -lcrypto
fuzz_wait
printf '{"success":true,"data":[{"id":5001,"name":"Iron Tide"},{"id":1.5e300,"name":"Iron Tide 2"},{"id":"7","name":"IRON TIDE"}]}' \
  > "$out/art_corpus/games"
printf '{"success":true,"data":[{"url":"http://x/a.png"},{"thumb":"y"},7]}' > "$out/art_corpus/images"
printf 'RIFF\x10\x00\x00\x00WEBPVP8 ' > "$out/art_corpus/webp"
fuzz_run art_fuzz "$out/art_corpus" "$out/art_fuzz.log"
exit $fuzz_status
