/*
 * Reads a browser's SDP offer into a Description, writes the matching answer, and computes
 * certificate fingerprints. The parser goes through the offer line by line, filing each attribute
 * under the session or the latest media section, and settles on one set of ICE and DTLS values
 * after the last line. The answer then walks the offer's media sections in their order, accepting
 * or refusing each one by the caller's choice at the same index. Offer text that the answer
 * repeats is checked for control characters while parsing, so writing can copy it as it is.
 */
#include "relay/webrtc/sdp.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace vxrtc {
namespace {

constexpr size_t kMaxSdpBytes = 64 * 1024;
constexpr size_t kMaxMedia = 32;

// Accepts a value only if the whole text is a number within lo and hi: "96x" fails because parsing
// stops before the end, and an overflow is reported by from_chars. On failure out keeps its old
// value.
bool toInt(std::string_view s, int& out, int lo, int hi) {
  if (s.empty() || s.size() > 10) return false;
  int v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Runs of spaces and tabs count as one separator, so no part is empty, and blank input gives no
// parts. The parts are views into s and must not outlive its text.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Offer text that the answer or a log line repeats must not break a line:
// no byte below 0x20 (CR, LF, tab, NUL, escapes) and no DEL.
bool lineSafe(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // char may be signed. Without the cast, UTF-8 bytes from 0x80 up would be negative and be
    // taken for control characters.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// Spells out the ASCII ranges so that the locale has no say. Empty text passes, which is why
// callers check the length as well.
bool iceChars(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool parseFingerprint(std::string_view v, Fingerprint& fp) {
  auto parts = splitSpaces(v);
  if (parts.size() != 2) return false;
  fp.algorithm = lower(std::string(parts[0]));
  std::string hex(parts[1]);
  // n bytes are written as 3n - 1 characters, so length + 1 must divide by three: 32 bytes give 95
  // characters. The upper limit leaves room for 64 bytes.
  if (hex.size() < 2 || (hex.size() + 1) % 3 != 0 || hex.size() > 64 * 3) return false;
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    } else {
      // Upper case is the form fingerprintOf writes, so the two values can be compared as plain
      // strings.
      hex[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  fp.value = hex;
  return true;
}

// Transport attributes as found at one level, either the session or one media section, kept apart
// until the whole offer is read.
struct Level {
  std::string ufrag, pwd, setup;
  std::vector<Fingerprint> fingerprints;
};

}  // namespace

std::vector<int> Description::Media::payloadTypesFor(const std::string& format) const {
  std::vector<int> out;
  for (const auto& r : rtpMaps)
    if (r.format == format) out.push_back(r.payloadType);
  return out;
}

// The pointer leads into rtpMaps and is valid only until that vector changes. Null means that the
// payload type has no mapping.
const Description::RtpMap* Description::Media::rtpMap(int pt) const {
  for (const auto& r : rtpMaps)
    if (r.payloadType == pt) return &r;
  return nullptr;
}

// Returns the lowest id when a URI is offered more than once, so ids 9 and 4 give 4. Zero means
// not offered, which is unambiguous because the parser accepts ids from 1 up.
int Description::Media::extensionId(const std::string& uri) const {
  int best = 0;
  for (const auto& [id, u] : extMaps)
    if (u == uri && (best == 0 || id < best)) best = id;
  return best;
}

void Description::Media::addSSRC(uint32_t ssrc, const std::string& cname) {
  // An SSRC appears once in the list; adding it again replaces its CNAME.
  for (auto& s : ssrcs)
    if (s.first == ssrc) {
      s.second = cname;
      return;
    }
  ssrcs.emplace_back(ssrc, cname);
}

// Returns nothing on the first malformed line it cares about and puts the reason into error, which
// may be null. Attributes it does not know are skipped.
std::optional<Description> parseOffer(const std::string& sdp, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Description> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (sdp.size() > kMaxSdpBytes) return fail("offer too large");
  Description d;
  d.type = "offer";
  Level session;
  std::vector<Level> levels;
  bool sawVersion = false;
  size_t pos = 0;
  // Formats on the m-line, to drop rtpmaps of unlisted payload types.
  while (pos < sdp.size()) {
    size_t eol = sdp.find('\n', pos);
    // The last line may lack its newline. pos then moves past the end and the loop stops.
    if (eol == std::string::npos) eol = sdp.size();
    std::string_view line(sdp.data() + pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return fail("malformed line");
    char kind = line[0];
    std::string_view value = line.substr(2);
    // The first line that is not blank has to be exactly v=0; nothing else is looked at before
    // that.
    if (!sawVersion) {
      if (kind != 'v' || value != "0") return fail("missing v=0");
      sawVersion = true;
      continue;
    }
    if (kind == 'm') {
      if (d.media.size() >= kMaxMedia) return fail("too many media sections");
      auto parts = splitSpaces(value);
      if (parts.size() < 3) return fail("malformed m-line");
      if (!std::all_of(parts.begin(), parts.end(), lineSafe)) return fail("control character in m-line");
      Description::Media m;
      m.type = std::string(parts[0]);
      std::string_view port = parts[1];
      // A port may carry a count, as in 9/2; only the part before the slash is used.
      if (auto slash = port.find('/'); slash != std::string_view::npos) port = port.substr(0, slash);
      if (!toInt(port, m.port, 0, 65535)) return fail("malformed m-line port");
      m.proto = std::string(parts[2]);
      for (size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
      d.media.push_back(std::move(m));
      // Grows together with d.media, so levels[i] belongs to d.media[i], and an empty list means
      // that the parser is still at session level.
      levels.emplace_back();
      continue;
    }
    if (kind != 'a') continue;
    std::string_view name = value, arg;
    if (auto colon = value.find(':'); colon != std::string_view::npos) {
      name = value.substr(0, colon);
      arg = value.substr(colon + 1);
    }
    // Looked up again for every line, because adding a media section can move the elements of both
    // vectors.
    Level& lv = levels.empty() ? session : levels.back();
    Description::Media* m = d.media.empty() ? nullptr : &d.media.back();
    if (name == "ice-ufrag") {
      lv.ufrag = std::string(arg);
    } else if (name == "ice-pwd") {
      lv.pwd = std::string(arg);
    } else if (name == "fingerprint") {
      Fingerprint fp;
      if (!parseFingerprint(arg, fp)) return fail("malformed fingerprint");
      lv.fingerprints.push_back(fp);
    } else if (name == "setup") {
      if (!lineSafe(arg)) return fail("control character in setup");
      lv.setup = std::string(arg);
    } else if (name == "ice-lite") {
      if (!m) d.iceLite = true;
    } else if (name == "group") {
      auto parts = splitSpaces(arg);
      if (!std::all_of(parts.begin(), parts.end(), lineSafe)) return fail("control character in group");
      if (!parts.empty() && parts[0] == "BUNDLE" && d.bundleMids.empty())
        for (size_t i = 1; i < parts.size(); ++i) d.bundleMids.emplace_back(parts[i]);
    } else if (name == "candidate") {
      // foundation component transport priority address port typ type ...
      auto parts = splitSpaces(arg);
      int port = 0;
      // Candidates that are incomplete, not UDP or beyond the 64th are skipped without failing the
      // offer. Those of all sections go into one list.
      if (parts.size() >= 8 && lower(std::string(parts[2])) == "udp" && parts[6] == "typ" &&
          toInt(parts[5], port, 1, 65535) && d.candidates.size() < 64)
        d.candidates.push_back({std::string(parts[4]), static_cast<uint16_t>(port), std::string(parts[7])});
    } else if (!m) {
      continue;
    } else if (name == "mid") {
      if (arg.empty() || arg.size() > 32) return fail("malformed mid");
      if (!lineSafe(arg)) return fail("control character in mid");
      m->mid = std::string(arg);
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
      m->direction = std::string(name);
    } else if (name == "rtcp-mux") {
      m->rtcpMux = true;
    } else if (name == "rtcp-rsize") {
      m->rtcpRsize = true;
    } else if (name == "rtpmap") {
      auto parts = splitSpaces(arg);
      int pt = -1;
      if (parts.size() != 2 || !toInt(parts[0], pt, 0, 127)) return fail("malformed rtpmap");
      std::string_view enc = parts[1];
      Description::RtpMap r;
      r.payloadType = pt;
      size_t s1 = enc.find('/');
      if (s1 == std::string_view::npos || s1 == 0) return fail("malformed rtpmap");
      if (!lineSafe(enc.substr(0, s1))) return fail("control character in rtpmap");
      r.format = std::string(enc.substr(0, s1));
      std::string_view rest = enc.substr(s1 + 1);
      size_t s2 = rest.find('/');
      // For opus/48000/2 the rest is 48000/2 and s2 is 5. Without a second slash s2 is npos, and
      // substr takes the whole rest as the clock rate.
      if (!toInt(rest.substr(0, s2), r.clockRate, 1, 10000000)) return fail("malformed rtpmap clock rate");
      if (s2 != std::string_view::npos && !toInt(rest.substr(s2 + 1), r.channels, 1, 255))
        return fail("malformed rtpmap channels");
      // An unlisted payload type is dropped only after its syntax was checked, so a malformed
      // rtpmap fails the offer either way.
      if (std::find(m->formats.begin(), m->formats.end(), std::string(parts[0])) == m->formats.end()) continue;
      if (m->rtpMap(pt)) return fail("duplicate rtpmap");
      m->rtpMaps.push_back(std::move(r));
    } else if (name == "fmtp" || name == "rtcp-fb") {
      size_t sp = arg.find(' ');
      if (sp == std::string_view::npos) return fail("malformed " + std::string(name));
      std::string_view ptText = arg.substr(0, sp);
      std::string rest(arg.substr(sp + 1));
      if (!lineSafe(rest)) return fail("control character in " + std::string(name));
      int pt = -1;
      // A star applies the feedback to each payload type mapped so far in this section; pt then
      // stays -1 and is not used.
      bool all = name == "rtcp-fb" && ptText == "*";
      if (!all && !toInt(ptText, pt, 0, 127)) return fail("malformed " + std::string(name));
      // Browsers write rtpmap before fmtp and rtcp-fb; attributes for a
      // payload type without an earlier rtpmap are ignored.
      for (auto& r : m->rtpMaps)
        if (all || r.payloadType == pt) (name == "fmtp" ? r.fmtps : r.rtcpFbs).push_back(rest);
    } else if (name == "extmap") {
      auto parts = splitSpaces(arg);
      if (parts.size() < 2) return fail("malformed extmap");
      std::string_view idText = parts[0];
      if (auto slash = idText.find('/'); slash != std::string_view::npos) idText = idText.substr(0, slash);
      int id = 0;
      if (!toInt(idText, id, 1, 255)) return fail("malformed extmap id");
      if (!lineSafe(parts[1])) return fail("control character in extmap");
      m->extMaps.emplace_back(id, std::string(parts[1]));
    }
  }
  if (!sawVersion) return fail("empty offer");
  if (d.media.empty()) return fail("no media section");
  // Resolve the transport attributes: media level first, then session level.
  for (size_t i = 0; i < levels.size(); ++i) {
    // The Description has room for one transport, so among the media sections the first that has a
    // value supplies it.
    Level& lv = levels[i];
    if (d.iceUfrag.empty() && !lv.ufrag.empty()) d.iceUfrag = lv.ufrag;
    if (d.icePwd.empty() && !lv.pwd.empty()) d.icePwd = lv.pwd;
    if (d.fingerprints.empty() && !lv.fingerprints.empty()) d.fingerprints = lv.fingerprints;
    if (d.setup.empty() && !lv.setup.empty()) d.setup = lv.setup;
  }
  if (!session.ufrag.empty()) d.iceUfrag = session.ufrag;
  if (!session.pwd.empty()) d.icePwd = session.pwd;
  if (!session.fingerprints.empty() && d.fingerprints.empty()) d.fingerprints = session.fingerprints;
  if (!session.setup.empty() && d.setup.empty()) d.setup = session.setup;
  if (d.iceUfrag.size() < 4 || d.iceUfrag.size() > 256 || !iceChars(d.iceUfrag)) return fail("bad ice-ufrag");
  if (d.icePwd.size() < 22 || d.icePwd.size() > 256 || !iceChars(d.icePwd)) return fail("bad ice-pwd");
  if (d.fingerprints.empty()) return fail("no fingerprint");
  // The answer takes the passive role, so the offerer must be able to open the DTLS handshake. A
  // missing setup line is accepted.
  if (d.setup == "passive" || d.setup == "holdconn") return fail("unsupported setup role " + d.setup);
  // A section without a mid gets its index as one, because the answer writes a mid for each
  // section and names it in the BUNDLE group.
  for (size_t i = 0; i < d.media.size(); ++i)
    if (d.media[i].mid.empty()) d.media[i].mid = std::to_string(i);
  return d;
}

namespace {

// Compares the whole text, so other feedback types that a browser offers are left out of the
// answer.
bool supportedFeedback(const std::string& fb) { return fb == "nack" || fb == "nack pli" || fb == "ccm fir"; }

void candidateLines(std::string& out, const std::vector<HostCandidate>& cands) {
  for (const auto& c : cands) {
    char line[256];
    snprintf(line, sizeof line, "a=candidate:%u 1 UDP %u %s %u typ %s", c.foundation, c.priority, c.address.c_str(),
             c.port, c.type.c_str());
    out += line;
    if (!c.relatedAddress.empty()) {
      snprintf(line, sizeof line, " raddr %s rport %u", c.relatedAddress.c_str(), c.relatedPort);
      out += line;
    }
    // The line ends here and not in the first format string, so that the related address can still
    // be added to the same line.
    out += "\r\n";
  }
}

}  // namespace

// The answer has as many m-lines as the offer, in the same order, as SDP requires. sections[i]
// decides about offer.media[i]; a missing entry or a negative payload type refuses the section.
std::string writeAnswer(const Description& offer, const std::vector<AnswerSection>& sections,
                        const AnswerParams& p) {
  std::string out;
  out.reserve(2048);
  char buf[512];
  snprintf(buf, sizeof buf, "v=0\r\no=- %llu 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
           static_cast<unsigned long long>(p.sessionId));
  out += buf;
  std::string group = "a=group:BUNDLE";
  for (size_t i = 0; i < offer.media.size() && i < sections.size(); ++i)
    if (sections[i].payloadType >= 0) group += " " + offer.media[i].mid;
  out += group + "\r\n";
  out += "a=msid-semantic:WMS *\r\n";
  if (p.lite) out += "a=ice-lite\r\n";
  // Bundled sections share one transport, so the candidates are written once, in the first
  // accepted section.
  bool candidatesWritten = false;
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const auto& m = offer.media[i];
    const AnswerSection* s = i < sections.size() ? &sections[i] : nullptr;
    const Description::RtpMap* r = (s && s->payloadType >= 0) ? m.rtpMap(s->payloadType) : nullptr;
    if (!r) {
      // A refused section has port 0 but still needs a format on its m-line. The first offered one
      // is repeated, or 0 if there was none.
      std::string fmt = m.formats.empty() ? "0" : m.formats.front();
      out += "m=" + m.type + " 0 " + m.proto + " " + fmt + "\r\n";
      out += "c=IN IP4 0.0.0.0\r\n";
      out += "a=mid:" + m.mid + "\r\n";
      out += "a=inactive\r\n";
      continue;
    }
    // Port 9 is the usual placeholder with ICE; the real ports are in the candidate lines.
    out += "m=" + m.type + " 9 " + m.proto + " " + std::to_string(r->payloadType) + "\r\n";
    out += "c=IN IP4 0.0.0.0\r\n";
    out += "a=mid:" + m.mid + "\r\n";
    out += "a=sendonly\r\n";
    out += "a=ice-ufrag:" + p.iceUfrag + "\r\n";
    out += "a=ice-pwd:" + p.icePwd + "\r\n";
    out += "a=fingerprint:" + p.fingerprint.algorithm + " " + p.fingerprint.value + "\r\n";
    out += "a=setup:passive\r\n";
    out += "a=rtcp-mux\r\n";
    if (m.rtcpRsize) out += "a=rtcp-rsize\r\n";
    // The one-byte header form can carry ids 1 to 14. With a higher id the extension is left out
    // of the answer.
    if (int id = m.extensionId(kMidExtensionUri); id > 0 && id <= 14)
      out += "a=extmap:" + std::to_string(id) + " " + kMidExtensionUri + "\r\n";
    std::string pt = std::to_string(r->payloadType);
    out += "a=rtpmap:" + pt + " " + r->format + "/" + std::to_string(r->clockRate);
    if (r->channels > 0) out += "/" + std::to_string(r->channels);
    out += "\r\n";
    for (const auto& fb : r->rtcpFbs)
      if (supportedFeedback(fb)) out += "a=rtcp-fb:" + pt + " " + fb + "\r\n";
    if (!r->fmtps.empty()) out += "a=fmtp:" + pt + " " + r->fmtps.front() + "\r\n";
    // s cannot be null here, because r is found only through an existing section entry.
    for (const auto& [ssrc, cname] : s->ssrcs) out += "a=ssrc:" + std::to_string(ssrc) + " cname:" + cname + "\r\n";
    if (!candidatesWritten) {
      candidateLines(out, p.candidates);
      out += "a=end-of-candidates\r\n";
      candidatesWritten = true;
    }
  }
  return out;
}

std::string fingerprintOf(const std::string& algorithm, const uint8_t* der, size_t len) {
  std::string name = algorithm;
  // OpenSSL knows the digest as sha256 where SDP writes sha-256, so the hyphens are removed before
  // the lookup. An unknown name or a failed digest gives an empty string.
  name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  if (!md) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_Digest(der, len, digest, &dlen, md, nullptr) != 1) return "";
  std::string out;
  char hex[4];
  for (unsigned i = 0; i < dlen; ++i) {
    // Each byte but the first is preceded by a colon, so 0x0a 0xff becomes 0A:FF. Four characters
    // hold the colon, two digits and the terminator.
    snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    out += hex;
  }
  return out;
}

}  // namespace vxrtc
