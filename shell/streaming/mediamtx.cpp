/*
 * Builds the MediaMTX configuration as text and stores it in a private file. Writing loads the
 * stored settings, has the text built from them and the hosts, and hands back the path. Two guards
 * keep outside text from changing the file's structure: a host must be an IP literal before it
 * goes between single quotes, and the TURN values pass through the double-quoted escaping.
 */
#include "streaming/mediamtx.h"

#include <cstdio>

#include "base/fileutil.h"
#include "base/streamlog.h"
#include "net/address.h"
#include "streaming/turnserver.h"

namespace vxshell {

std::string yamlQuoted(std::string_view text) {
  // Valid UTF-8 first (malformed bytes become U+FFFD), then escape what YAML
  // does not take as it is: C0 and C1 controls, DEL, the Unicode line and
  // paragraph separators (folded as line breaks) and U+FEFF, U+FFFE, U+FFFF.
  const std::string valid = toUtf8(toWide(text));
  std::string out = "\"";
  // The longest escape is a backslash, u and four hex digits: six characters and the terminator.
  char buf[8];
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto b = static_cast<unsigned char>(valid[i]);
    // Past the end this gives 0, which matches none of the continuation bytes tested below.
    const auto next = [&](std::size_t k) { return i + k < valid.size() ? static_cast<unsigned char>(valid[i + k]) : 0; };
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b < 0x20 || b == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else if (b == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
      // C2 80 to C2 9F encode U+0080 to U+009F, so the second byte equals the code point: C2 85 is
      // written as \x85.
      std::snprintf(buf, sizeof buf, "\\x%02X", next(1));
      out += buf;
      i += 1;
    } else if ((b == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) ||
               (b == 0xEF && next(1) == 0xBB && next(2) == 0xBF) ||
               (b == 0xEF && next(1) == 0xBF && (next(2) == 0xBE || next(2) == 0xBF))) {
      // A three-byte sequence carries 4 + 6 + 6 bits: E2 80 A8 gives 0x2000 | 0 | 0x28 = 0x2028.
      const unsigned cp = ((b & 0x0Fu) << 12) | ((next(1) & 0x3Fu) << 6) | (next(2) & 0x3Fu);
      std::snprintf(buf, sizeof buf, "\\u%04X", cp);
      out += buf;
      // The loop's own step takes the first byte, this one the other two.
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out + "\"";
}

std::string mediamtxConfigText(const std::vector<std::string>& hosts, const AppSettings& settings) {
  const std::optional<TurnServer> turn = configuredTurnServer(settings);

  std::string t;
  t += "logLevel: error\n";
  t += "rtspAddress: 127.0.0.1:8554\n";
  t += "rtspTransports: [udp, tcp]\n";
  t += "rtpAddress: 127.0.0.1:8556\n";
  t += "rtcpAddress: 127.0.0.1:8557\n";
  t += "udpReadBufferSize: 26214400\n";
  t += "rtmp: no\nhls: no\nsrt: no\nplayback: no\nmetrics: no\npprof: no\n";
  t += "api: yes\n";
  t += "apiAddress: 127.0.0.1:9997\n";
  t += "webrtcAddress: 127.0.0.1:8889\n";
  t += "webrtcLocalUDPAddress: :8189\n";
  t += "webrtcLocalTCPAddress: ''\n";
  t += "webrtcIPsFromInterfaces: yes\n";
  t += "writeQueueSize: 2048\n";
  // Only IP literals: their characters (digits, hex letters, '.', ':') need
  // no escaping between single quotes.
  std::string hostList;
  for (const auto& host : hosts) {
    if (!vxnet::isIpLiteral(host)) continue;
    if (!hostList.empty()) hostList += ", ";
    hostList += "'" + host + "'";
  }
  // With no accepted host the key is left out, not written as an empty list.
  if (!hostList.empty()) t += "webrtcAdditionalHosts: [" + hostList + "]\n";
  t += "webrtcHandshakeTimeout: 10s\n";
  if (turn) {
    t += "webrtcICEServers2:\n";
    t += "  - url: " + yamlQuoted(turn->url) + "\n";
    if (!turn->user.empty()) t += "    username: " + yamlQuoted(turn->user) + "\n";
    if (!turn->pass.empty()) t += "    password: " + yamlQuoted(turn->pass) + "\n";
  }
  t += "paths:\n";
  t += "  live:\n";
  t += "    source: udp+mpegts://127.0.0.1:8558\n";
  t += "    alwaysAvailable: yes\n";
  t += "    alwaysAvailableTracks:\n";
  t += "      - codec: H264\n";
  t += "      - codec: Opus\n";
  return t;
}

std::string writeMediamtxConfig(const std::vector<std::string>& hosts) {
  std::size_t leftOut = 0;
  // The text builder drops these hosts silently; the log gets their number, not their text.
  for (const auto& host : hosts) leftOut += vxnet::isIpLiteral(host) ? 0 : 1;
  if (leftOut > 0) appendStreamLog("mtx: " + std::to_string(leftOut) + " Adresse(n) ohne IP-Form ausgelassen");
  const std::string path = tempPath(kMediamtxConfigName);
  writePrivateFile(path, mediamtxConfigText(hosts, loadSettings()));
  return path;
}

}  // namespace vxshell
