#!/usr/bin/env bash
# Builds the relay's fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for the given number of seconds
# (default 180), one job per target, with a seed corpus made on the fly.
# Usage: relay/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-180}
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$top/build/fuzz}
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++}
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$top")
common=("$top/relay/tsdemux.cpp")
http=("$top/relay/httpserver.cpp" "$top/relay/netsock_linux.cpp" "$top/relay/relaylog.cpp"
      "$top/relay/controlapi.cpp" "$top/relay/whep.cpp" "$top/relay/relaycore.cpp")
# The core makes its sessions with the WebRTC transport.
for f in log stun sdp srtp aesni gcm dtls rtp udp_linux peer; do http+=("$top/relay/webrtc/$f.cpp"); done
http_libs=($(pkg-config --cflags --libs libsrtp2) -lssl -lcrypto)
"$cxx" "${flags[@]}" "$top/relay/fuzz/ts_fuzz.cpp" "${common[@]}" -o "$out/ts_fuzz" &
"$cxx" "${flags[@]}" "$top/relay/fuzz/http_fuzz.cpp" "${http[@]}" -o "$out/http_fuzz" -pthread "${http_libs[@]}" &
wait %1 && wait %2

# Seeds: a real transport stream from ffmpeg when it is there, and requests.
mkdir -p "$out/ts_corpus" "$out/http_corpus"
if command -v ffmpeg >/dev/null && [ ! -s "$out/ts_corpus/ffmpeg.ts" ]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 \
    -f lavfi -i sine=sample_rate=48000 -t 0.5 -c:v libx264 -preset ultrafast -g 5 -c:a libopus \
    -f mpegts -mpegts_start_pid 0x100 "$out/ts_corpus/ffmpeg.ts" || true
fi
printf 'GET /v3/paths/get/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' > "$out/http_corpus/get"
printf 'POST /v3/config/ice HTTP/1.1\r\nContent-Length: 78\r\n\r\n{"additionalHosts":["192.0.2.7"],"iceServers":[{"url":"stun:a","user":"u"}]}' > "$out/http_corpus/ice"
printf 'POST /v3/config/codec HTTP/1.1\r\ncontent-length: 14\r\n\r\n{"mode":"av1"}' > "$out/http_corpus/codec"
printf 'DELETE /live/whep/abc HTTP/1.1\r\n\r\n' > "$out/http_corpus/whep"

status=0
for t in ts_fuzz http_fuzz; do
  corpus=$out/${t%_fuzz}_corpus
  log=$out/$t.log
  (cd "$out" && ./"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
     -artifact_prefix="$out/$t-" "$corpus" >"$log" 2>&1) || status=1
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  crashes=$(find "$out" -maxdepth 1 -name "$t-*" | wc -l)
  echo "$t: $runs executions in ${seconds}s, $crashes findings (log $log)"
done
exit $status
