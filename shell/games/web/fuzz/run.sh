#!/usr/bin/env bash
# Builds the fuzz targets of the store answers' parsers with clang (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for the given
# number of seconds (default 120) on a small seed corpus.
# Usage: shell/games/web/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-120}
top=$(cd "$(dirname "$0")/../../../.." && pwd)
out=${2:-$top/build/games-web-fuzz}
source "$top/scripts/fuzzlib.sh"
sources=()
for f in webservices titles steamstore msstore gameinfo; do sources+=("shell/games/web/$f.cpp"); done
for f in vdf gameroots gameroots_linux steamclient steamclient_linux mainexe scanners registry_linux; do
  sources+=("shell/games/stores/$f.cpp")
done
for f in fileutil fileutil_linux streamlog streamlog_linux clock http/httpclient http/httpclient_linux; do
  sources+=("shell/base/$f.cpp")
done
fuzz_compile "${sources[@]}"
targets=(steamsearch steamitems msstore gameinfo)
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  fuzz_link "${t}_fuzz" "$top/shell/games/web/fuzz/answers_fuzz.cpp" -DFUZZ_ANSWER=$((i + 1)) "$out"/obj/*.o \
    -pthread -lcurl -lcrypto
  mkdir -p "$out/${t}_corpus"
done
fuzz_wait
printf '{"total":2,"items":[{"type":"app","name":"Sky Harbor","id":1001},{"id":18446744073709551615,"name":"x"},{"id":-1e300}]}' \
  > "$out/steamsearch_corpus/a"
printf '{"response":{"store_items":[{"id":1,"type":0,"related_items":{"parent_appid":2},"assets":{"asset_url_format":"steam/apps/1/${FILENAME}?t=1","library_capsule":"c.jpg","library_hero":"h.jpg"}},{"id":2,"type":4}]}}' \
  > "$out/steamitems_corpus/a"
printf '{"Payload":{"SearchResults":[{"Title":"A","Images":[{"ImageType":"BoxArt","Url":"https://x/b"},{"ImageType":"Poster","Url":"https://x/p"}]},{"Title":"B","Images":[]}]}}' \
  > "$out/msstore_corpus/a"
printf '{"1003":{"success":true,"data":{"release_date":{"date":"14. M\xc3\xa4rz 2021"},"genres":[{"description":"Action"}],"developers":["D"],"short_description":"S"}}}' \
  > "$out/gameinfo_corpus/a"
for t in "${targets[@]}"; do
  fuzz_run "${t}_fuzz" "$out/${t}_corpus" "$out/${t}_fuzz.log"
done
exit $fuzz_status
