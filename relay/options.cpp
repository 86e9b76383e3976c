#include "relay/options.h"

#include <algorithm>
#include <cstdlib>

namespace vxrelay {

namespace {

// Leading decimal digits like atoi (optional blanks and sign first; 0 when
// there are none), kept to the low 16 bits. Digits beyond any practical
// length cannot overflow: only the low 16 bits are carried.
uint16_t portValue(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = (v * 10 + static_cast<uint32_t>(s[i] - '0')) & 0xFFFF;
  if (negative) v = (0x10000 - v) & 0xFFFF;
  return static_cast<uint16_t>(v);
}

}  // namespace

RelayOptions parseOptions(const std::vector<std::string>& args) {
  RelayOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool known = a == "--ingest-port" || a == "--whep-port" || a == "--ctrl-port" || a == "--ice-port" || a == "--codec" ||
                 a == "--max-sessions" || a == "--test-drop-video";
    if (!known || i + 1 >= args.size()) continue;
    const std::string& v = args[++i];
    if (a == "--ingest-port") o.ingestPort = portValue(v);
    else if (a == "--whep-port") o.whepPort = portValue(v);
    else if (a == "--ctrl-port") o.ctrlPort = portValue(v);
    else if (a == "--ice-port") o.icePort = portValue(v);
    else if (a == "--max-sessions") {
      long long n = std::atoll(v.c_str());
      if (n > 0) o.maxSessions = static_cast<std::size_t>(std::min<long long>(n, 100000));
    } else if (a == "--test-drop-video") {
      double f = std::atof(v.c_str());
      o.testDropVideo = f > 0 && f <= 1 ? f : 0.0;
    } else o.codec = v;
  }
  return o;
}

}  // namespace vxrelay
