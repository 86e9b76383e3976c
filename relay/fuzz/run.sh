#!/usr/bin/env bash
# Builds the relay's fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for the given number of seconds
# (default 180), one after another, with a seed corpus made on the fly.
# Usage: relay/fuzz/run.sh [seconds] [output folder]
set -euo pipefail
seconds=${1:-180}
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${2:-$top/build/fuzz}
fuzz_jobs=6
source "$top/scripts/fuzzlib.sh"
fuzz_flags+=(-I"$top")
targets=(ts_fuzz http_fuzz sdp_fuzz stun_fuzz turn_fuzz rtcp_fuzz dispatch_fuzz viewer_fuzz doorman_fuzz sources_fuzz lan_fuzz
         group_fuzz upnp_fuzz phase_fuzz)
# The shell's viewer server, doorman, capture-source list, LAN datagram, group texts, gateway texts and the network
# phase's instance answer live beside the shell's code.
target_source() {
  case $1 in
    viewer_fuzz) echo "$top/shell/streaming/fuzz/viewer_fuzz.cpp" ;;
    doorman_fuzz) echo "$top/shell/streaming/fuzz/doorman_fuzz.cpp" ;;
    upnp_fuzz) echo "$top/shell/streaming/fuzz/upnp_fuzz.cpp" ;;
    sources_fuzz) echo "$top/shell/streaming/sources/sources_fuzz.cpp" ;;
    lan_fuzz) echo "$top/shell/streaming/connect/lan_fuzz.cpp" ;;
    group_fuzz) echo "$top/shell/streaming/connect/group_fuzz.cpp" ;;
    phase_fuzz) echo "$top/shell/streaming/reach/phase_fuzz.cpp" ;;
    *) echo "$top/relay/fuzz/$1.cpp" ;;
  esac
}

# The relay's code and the network library once, as a library that each target takes what it needs
# from; then the targets, each linked on its own.
sources=(relay/tsdemux.cpp relay/httpserver.cpp relay/relaylog.cpp relay/controlapi.cpp relay/whep.cpp
         relay/relaycore.cpp shell/streaming/viewer/viewerserver.cpp shell/streaming/viewer/viewertext.cpp
         shell/streaming/admission/doorman_signature.cpp shell/base/crypto/crypto.cpp shell/base/crypto/crypto_linux.cpp
         shell/streaming/sources/sourcelist.cpp shell/streaming/connect/lanmessage.cpp shell/streaming/connect/grouptext.cpp
         shell/streaming/connect/upnp.cpp shell/streaming/connect/upnp_linux.cpp shell/streaming/reach/phasetext.cpp
         shell/base/fileutil.cpp shell/base/fileutil_linux.cpp shell/base/streamlog.cpp shell/base/streamlog_linux.cpp)
for f in address address_linux http httpserver poller_linux socket socket_linux stun stun_linux udp udp_linux; do sources+=("net/$f.cpp"); done
for f in log turnclient sdp srtp aesni gcm dtls rtp candidates ice dtlssrtp sendpath track transport peer; do sources+=("relay/webrtc/$f.cpp"); done
fuzz_compile "${sources[@]}"
rm -f "$out/obj/librelay.a"
ar rcs "$out/obj/librelay.a" "$out"/obj/*.o
libs=($(pkg-config --cflags --libs libsrtp2) -lssl -lcrypto -pthread)
for t in "${targets[@]}"; do
  fuzz_link "$t" "$(target_source "$t")" "$out/obj/librelay.a" "${libs[@]}"
done
fuzz_wait

# Seeds: a real transport stream from ffmpeg when it is there, requests,
# offers, STUN messages, RTCP, and datagrams of a real session (records of
# its DTLS epoch 1, a Binding request, SRTCP): their keys and credentials
# are of another process, so they steer the inputs only.
for t in "${targets[@]}"; do mkdir -p "$out/${t%_fuzz}_corpus"; done
if command -v ffmpeg >/dev/null && [ ! -s "$out/ts_corpus/ffmpeg.ts" ]; then
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 \
    -f lavfi -i sine=sample_rate=48000 -t 0.5 -c:v libx264 -preset ultrafast -g 5 -c:a libopus \
    -f mpegts -mpegts_start_pid 0x100 "$out/ts_corpus/ffmpeg.ts" || true
fi
printf 'GET /v3/paths/get/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' > "$out/http_corpus/get"
printf 'POST /v3/config/ice HTTP/1.1\r\nContent-Length: 78\r\n\r\n{"additionalHosts":["192.0.2.7"],"iceServers":[{"url":"stun:a","user":"u"}]}' > "$out/http_corpus/ice"
printf 'POST /v3/config/codec HTTP/1.1\r\ncontent-length: 14\r\n\r\n{"mode":"av1"}' > "$out/http_corpus/codec"
printf 'DELETE /live/whep/abc HTTP/1.1\r\n\r\n' > "$out/http_corpus/whep"
printf 'POST /whep?vid=1&name=A%%20B&ts=5&sig=ab HTTP/1.1\r\nContent-Type: application/sdp\r\nUser-Agent: Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 Safari/537.36 Edg/120.0\r\nContent-Length: 9\r\n\r\nv=0\r\n\r\n' > "$out/viewer_corpus/whep"
printf 'POST /freeze-log HTTP/1.1\r\nContent-Length: 44\r\n\r\n{"kind":"video","reason":"keine-bilder","ms":5}' > "$out/viewer_corpus/freeze"
printf 'DELETE /whep/sess-1 HTTP/1.1\r\n\r\n' > "$out/viewer_corpus/delete"
printf 'POST /whep?vid=a1b2&name=Lea&ts=1700000000&sig=6c0e5b2a8a9f0c1d2e3f405162738495a6b7c8d9eaf00112233445566778899a HTTP/1.1\r\nContent-Length: 5\r\n\r\nv=0\r\n' > "$out/doorman_corpus/signed"
printf 'POST /whep?ts=-0000000000000000000000001700000000x&sig=&vid= HTTP/1.1\r\n\r\n' > "$out/doorman_corpus/long-ts"
printf 'Schau: https://host.example/gruppe.php?a=b&code=xk7p2q' > "$out/group_corpus/link"
printf '{"ok":true,"members":[{"id":"0123456789ab","name":"Lea","streaming":false},{"id":7},3,{"name":"Mara"}]}' > "$out/group_corpus/reply"
printf '1234\tNotepad\r\n77\tEditor\tiVBORw0KGgo=\n\tleer\n5\tVARNIX\n' > "$out/sources_corpus/list"
printf '{"group":"XK7P2Q","id":"0a1b2c3d4e5f","name":"B\xc3\xa4r","varnix":1}' > "$out/lan_corpus/announce"
printf '{"group":"XK7P2Q","id":"ffeeddccbbaa","varnix":true}' > "$out/phase_corpus/instance"
printf 'HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n' > "$out/upnp_corpus/ssdp"
printf 'HTTP/1.1 200 OK\r\nContent-Length: 330\r\n\r\n<root><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><friendlyName>Router</friendlyName><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/IPConn</controlURL></service><service><serviceType>urn:schemas-upnp-org:service:WANIPv6FirewallControl:1</serviceType><controlURL>http://192.168.1.1:5000/ctl/IP6FCtl</controlURL></service></serviceList></device></root>' > "$out/upnp_corpus/description"
printf 'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1f\r\n<NewExternalIPAddress>203.0.113\r\n1a\r\n.9</NewExternalIPAddress>\r\n0\r\n\r\n<UniqueID>17</UniqueID>' > "$out/upnp_corpus/answer"
fp=1F:2E:3D:4C:5B:6A:79:88:97:A6:B5:C4:D3:E2:F1:00:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0
printf 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=candidate:1 1 udp 2122260223 10.99.0.2 54321 typ host\r\na=ice-ufrag:cli1\r\na=ice-pwd:clientpasswordclientpass\r\na=fingerprint:sha-256 %s\r\na=setup:actpass\r\na=mid:0\r\na=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n' "$fp" > "$out/sdp_corpus/offer"
stunRequest='\x00\x01\x00\x4c\x21\x12\xa4\x42\x80\x08\x39\x31\x74\xd3\x05\x49\x0d\xb0\xf4\xbc\x00\x06\x00\x0d\x61\x37\x6a\x59\x77\x58\x51\x42\x3a\x63\x6c\x69\x31\x00\x00\x00\x00\x24\x00\x04\x6e\x7f\x1e\xff\x80\x2a\x00\x08\x00\x00\x00\x00\x00\x00\x00\x2a\x00\x25\x00\x00\x00\x08\x00\x14\xaf\x38\x9c\x3d\x0f\x45\xb0\x68\x80\x80\x29\xa9\x0b\x34\xe8\x1f\x9c\x86\x68\xf7\x80\x28\x00\x04\x3d\x13\x77\xf8'
printf "$stunRequest" > "$out/stun_corpus/request"
printf '\x01\x01\x00\x38\x21\x12\xa4\x42\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x00\x20\x00\x14\x00\x02\xe2\x42\x01\x13\xa9\xfa\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0b\x00\x08\x00\x14\x59\x18\x59\x51\xb7\x02\x2f\x1b\x4e\xa0\x07\x73\xed\xd3\x19\x8b\x28\x87\xaf\xb4\x80\x28\x00\x04\xdd\xaf\x05\x24' > "$out/stun_corpus/success6"
printf '\x01\x11\x00\x38\x21\x12\xa4\x42\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x00\x09\x00\x11\x00\x00\x04\x57\x52\x6f\x6c\x65\x20\x43\x6f\x6e\x66\x6c\x69\x63\x74\x00\x00\x00\x00\x08\x00\x14\x6b\x07\x0a\x56\xb9\x39\x9c\xa4\xdc\x34\x5d\xd3\x30\x08\x2d\x99\x49\x72\x3c\xc0\x80\x28\x00\x04\xdb\x1a\x31\x83' > "$out/stun_corpus/error"
# NACK of video packets 65530 to 65538, PLI, FIR, RR with a NACK of audio.
printf '\x81\xcd\x00\x03\x00\x00\x00\x01\x56\x52\x58\x56\xff\xfa\x00\xff' > "$out/rtcp_corpus/nack"
printf '\x81\xce\x00\x02\x00\x00\x00\x01\x56\x52\x58\x56\x84\xce\x00\x04\x00\x00\x00\x01\x00\x00\x00\x00\x56\x52\x58\x56\x01\x00\x00\x00' > "$out/rtcp_corpus/pli-fir"
printf '\x80\xc9\x00\x01\x00\x00\x00\x01\x81\xcd\x00\x03\x00\x00\x00\x01\x56\x52\x58\x41\x00\x64\x00\x03' > "$out/rtcp_corpus/rr-nack"
# A 401 challenge with realm and nonce, then an Allocate success with relayed and mapped addresses.
printf '\x00\x00\x38\x01\x13\x00\x24\x21\x12\xa4\x42\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\x00\x08\x00\x00\x04\x01\x41\x75\x74\x68\x00\x14\x00\x05\x72\x65\x61\x6c\x6d\x00\x00\x00\x00\x15\x00\x05\x6e\x6f\x6e\x63\x65\x00\x00\x00\x00\x34\x01\x03\x00\x20\x21\x12\xa4\x42\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x16\x00\x08\x00\x01\xe1\x12\xe1\x12\xa6\x70\x00\x20\x00\x08\x00\x01\x3e\xef\xe7\x21\xc0\x4b\x00\x0d\x00\x04\x00\x00\x02\x58' > "$out/turn_corpus/challenge-allocate"
printf "$stunRequest" > "$out/dispatch_corpus/binding-request"
printf '\x15\xfe\xfd\x00\x01\x00\x00\x00\x00\x00\x01\x00\x1a\x71\x07\x42\xa1\xa6\x01\x80\x34\x7f\x0f\xb3\x3c\x6c\x90\x49\xdb\x9c\xf5\x81\x62\x3b\xd9\xfa\x25\x11\xc8' > "$out/dispatch_corpus/dtls-epoch1"
printf '\x81\xcd\x00\x03\x00\x00\x00\x01\x22\x5d\x64\x98\x0d\x2f\xaf\x77\xb8\x90\x68\xa9\x86\xfb\x69\x29\x7b\x8d\x08\x0e\xde\x86\x3b\x44\x80\x00\x00\x01' > "$out/dispatch_corpus/srtcp"
fuzz_findings=1
for t in "${targets[@]}"; do
  fuzz_run "$t" "$out/${t%_fuzz}_corpus" "$out/$t.log"
done
exit $fuzz_status
