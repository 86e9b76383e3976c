/*
 * Finds the home router over SSDP, reads its device description over HTTP and sends SOAP actions
 * to the control URL found there. Small text helpers do the checking and parsing, and the network
 * functions build on them: discoverIgd yields description URLs, lookup fetches them and picks a
 * service, and soapCall posts to it. Both HTTP paths go through exchange, which leaves the
 * decision whether an answer is complete to parseHttpAnswer. Failures come back as empty values or
 * status 0, so callers test results. The gateway object shares two once-only lookups and a
 * mutex-guarded router name between threads.
 */
#include "streaming/connect/upnp.h"

#include <algorithm>
#include <cstdint>

#include "net/address.h"
#include "net/socket.h"
#include "streaming/connect/upnp_os.h"

namespace vxshell {

namespace {

constexpr std::size_t kMaxDatagram = 4095;
// Counts the blank line that ends the head, so the header text itself may take at most 16380
// bytes.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxDescription = 256 * 1024;
constexpr std::size_t kMaxSoapAnswer = 64 * 1024;
constexpr std::size_t kMaxUrl = 2047;
constexpr std::size_t kMaxServiceType = 256;
constexpr std::size_t kMaxRouterName = 128;
constexpr int kDescriptionTimeoutMs = 15000;
// Bounds one wait, not the whole exchange: the connect, the send and each single receive, for
// description fetches as well as SOAP calls. The total comes from the two constants beside it.
constexpr int kSoapStepMs = 4000;
constexpr int kSoapTotalMs = 12000;

// Folds ASCII letters only and ignores the locale, so protocol keywords compare the same on every
// system and other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::size_t at, std::string_view prefix) {
  // The first test has to come first: it keeps the unsigned subtraction from wrapping when at lies
  // past the end.
  if (at > text.size() || text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[at + i]) != lower(prefix[i])) return false;
  return true;
}

std::size_t findNoCase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (startsWithNoCase(hay, i, needle)) return i;
  return std::string_view::npos;
}

bool containsNoCase(std::string_view hay, std::string_view needle) {
  return findNoCase(hay, needle) != std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// An empty text is not a number here. Callers rely on that before they hand the text to std::stoi,
// which throws when it finds no digits.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIpv4Literal(std::string_view s) {
  return s.find(':') == std::string_view::npos && vxnet::isIpLiteral(s);
}

bool isIpv6Literal(std::string_view s) { return s.find(':') != std::string_view::npos && vxnet::isIpLiteral(s); }

// A plain http:// URL on an IPv4 literal: the only kind the client connects to.
struct PlainUrl {
  std::string host;
  uint16_t port = 80;
  std::string path;  // begins with "/"
};

std::optional<PlainUrl> splitPlainUrl(std::string_view url) {
  if (url.size() > kMaxUrl || !startsWithNoCase(url, 0, "http://")) return std::nullopt;
  // Refuses spaces, control characters and non-ASCII bytes. The path is copied into the request
  // line as it stands, and a CR or LF there would start a new header.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  std::string_view rest = url.substr(7);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  PlainUrl out;
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::size_t colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!isDigits(port) || port.size() > 5) return std::nullopt;
    int value = std::stoi(std::string(port));
    if (value < 1 || value > 65535) return std::nullopt;
    out.port = static_cast<uint16_t>(value);
  }
  if (!isIpv4Literal(host)) return std::nullopt;
  out.host = std::string(host);
  return out;
}

// The accepted characters leave out quotes, angle brackets and line breaks. That matters because
// soapCall places the type in a quoted header and soapEnvelope in an XML attribute, both without
// escaping.
bool serviceTypeAcceptable(std::string_view type) {
  if (type.size() > kMaxServiceType || type.rfind("urn:", 0) != 0) return false;
  return std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '.' ||
           c == '_' || c == '-';
  });
}

// Ends after the last header line without the blank line that closes the head. The caller adds its
// own headers, if it has some, and then the empty line.
std::string requestHead(const char* method, const PlainUrl& url) {
  std::string head = std::string(method) + " " + url.path + " HTTP/1.1\r\nHost: " + url.host;
  if (url.port != 80) head += ":" + std::to_string(url.port);
  head += "\r\nUser-Agent: ";
  head += kHttpUserAgent;
  head += "\r\nConnection: close\r\n";
  return head;
}

// One request on a connection of its own; the answer is read until the
// peer closes, the answer is complete, the limit is passed or the time is up.
HttpResult exchange(const PlainUrl& url, const std::string& request, std::size_t maxBody, int totalMs) {
  HttpResult result;
  auto to = vxnet::SockAddr::parse(url.host, url.port);
  if (!to) return result;
  // Taken before the connection is opened, so time spent connecting and sending counts against the
  // total.
  const int64_t deadline = vxnet::monotonicMs() + totalMs;
  vxnet::Socket s = vxnet::tcpConnect(*to, std::min(kSoapStepMs, totalMs));
  if (s == vxnet::kInvalidSocket) return result;
  if (vxnet::sendAll(s, request.data(), request.size(), kSoapStepMs)) {
    std::string raw;
    // For a SOAP answer this is 16384 + 65536 + 8192 + 64 = 90176 bytes. It limits memory use
    // while data arrives; parseHttpAnswer applies the exact head and body limits.
    const std::size_t cap = kMaxHead + maxBody + maxBody / 8 + 64;  // room for chunk framing
    char buffer[16 * 1024];
    bool ended = false;
    for (;;) {
      const int64_t left = deadline - vxnet::monotonicMs();
      if (left <= 0) break;
      // Waits for the shorter of the remaining time and one step, so no single receive runs past
      // the deadline by design of its timeout argument.
      long n = vxnet::receiveSome(s, buffer, sizeof buffer, static_cast<int>(std::min<int64_t>(left, kSoapStepMs)));
      if (n <= 0) {
        ended = true;
        break;
      }
      raw.append(buffer, static_cast<std::size_t>(n));
      if (raw.size() > cap) break;
      // Parses everything received so far from the beginning each time, since the parser keeps no
      // state. False can mean incomplete or malformed; in both cases reading goes on until one of
      // the other exits is reached.
      if (parseHttpAnswer(raw, maxBody, false, result)) break;
    }
    // Only an answer with neither a length nor chunks can gain from this second parse, because its
    // body ends with the connection. After a timeout of the total or an oversized answer, ended
    // stays false and the result keeps status 0.
    if (ended) parseHttpAnswer(raw, maxBody, true, result);
  }
  vxnet::closeSocket(s);
  return result;
}

// The local IPv4 address that traffic to the router leaves from.
std::string localAddressToward(const std::string& host, uint16_t port) {
  auto to = vxnet::SockAddr::parse(host, port);
  if (!to) return {};
  auto local = vxnet::localAddressToward(*to);
  if (!local || !local->isV4()) return {};
  return local->ip();
}

std::string element(std::string_view name, std::string_view value) {
  std::string out;
  // The 5 is the punctuation of both tags: "<", ">", "</" and ">". For NewProtocol and TCP that
  // makes 22 + 3 + 5 = 30 characters.
  out.reserve(name.size() * 2 + value.size() + 5);
  out.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
  return out;
}

bool protocolAcceptable(const std::string& protocol) { return protocol == "TCP" || protocol == "UDP"; }
bool portAcceptable(int port) { return port >= 1 && port <= 65535; }

}  // namespace

// Takes the text up to the next "<" and accepts it only if the matching close tag stands there. In
// "<a><b>x</b></a>", asking for "a" meets "<b>" first and yields "", while "b" yields "x". An
// empty element and a missing one look the same to the caller.
std::string xmlElementText(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  std::size_t at = 0;
  for (;;) {
    std::size_t start = findNoCase(xml, open, at);
    if (start == std::string_view::npos) return {};
    std::size_t textStart = start + open.size();
    std::size_t end = xml.find('<', textStart);
    if (end == std::string_view::npos) return {};
    if (startsWithNoCase(xml, end, close)) return std::string(xml.substr(textStart, end - textStart));
    // Moves past the rejected open tag, so every round advances and a later element of the same
    // name can still match.
    at = start + 1;
  }
}

std::string resolveControlUrl(std::string_view descriptionUrl, std::string_view controlUrl) {
  if (controlUrl.size() >= 4 && controlUrl.rfind("http", 0) == 0) return std::string(controlUrl);
  std::string_view origin = descriptionUrl;
  std::size_t scheme = descriptionUrl.size() >= 2 ? descriptionUrl.find("//") : std::string_view::npos;
  if (scheme != std::string_view::npos) {
    // Starting two characters on skips the "//" of the scheme, so the slash found is the one that
    // begins the path. Without a path the whole description URL is the origin.
    std::size_t slash = descriptionUrl.find('/', scheme + 2);
    if (slash != std::string_view::npos) origin = descriptionUrl.substr(0, slash);
  }
  std::string out(origin);
  if (controlUrl.empty() || controlUrl.front() != '/') out += "/";
  out += controlUrl;
  return out;
}

std::string ssdpGatewayLocation(std::string_view datagram, std::string_view senderIp) {
  // Cuts at the first NUL or at the size limit, whichever comes first. Without a NUL, find returns
  // npos and the limit wins.
  datagram = datagram.substr(0, std::min(datagram.find('\0'), kMaxDatagram));
  if (!containsNoCase(datagram, "InternetGatewayDevice") && !containsNoCase(datagram, "WANIPConnection") &&
      !containsNoCase(datagram, "WANPPPConnection"))
    return {};
  std::size_t key = findNoCase(datagram, "LOCATION:");
  if (key == std::string_view::npos) return {};
  // The 9 is the length of "LOCATION:"; the value then runs from the first non-space character to
  // the next space or line break.
  std::size_t begin = key + 9;
  while (begin < datagram.size() && isSpace(datagram[begin])) ++begin;
  std::size_t end = begin;
  while (end < datagram.size() && !isSpace(datagram[end])) ++end;
  if (end == begin) return {};
  std::string_view url = datagram.substr(begin, end - begin);
  auto parts = splitPlainUrl(url);
  // The addresses are compared as text, so senderIp must be written in the same form as the host
  // in the URL.
  if (!parts || parts->host != senderIp) return {};
  return std::string(url);
}

std::optional<IgdService> pickIgdService(std::string_view descriptionUrl, std::string_view description,
                                         IgdServiceKind kind) {
  auto base = splitPlainUrl(descriptionUrl);
  if (!base) return std::nullopt;
  std::size_t at = 0;
  for (;;) {
    // The closing bracket is part of the search text, so "<serviceList>" and "<serviceType>" do
    // not count as the start of a block.
    std::size_t open = description.find("<service>", at);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t close = description.find("</service>", open + 9);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view block = description.substr(open + 9, close - open - 9);
    // Advanced before the checks below, so that each continue goes on to the next block instead of
    // reading this one again.
    at = close + 10;
    std::string type = xmlElementText(block, "serviceType");
    std::string control = xmlElementText(block, "controlURL");
    if (type.empty() || control.empty()) continue;
    // A WAN connection is recognised by its type alone, whereas the firewall service may be named
    // anywhere in its block.
    bool wanted = kind == IgdServiceKind::WanConnection
                      ? containsNoCase(type, "WANIPConnection") || containsNoCase(type, "WANPPPConnection")
                      : containsNoCase(block, "WANIPv6FirewallControl");
    if (!wanted || !serviceTypeAcceptable(type)) continue;
    std::string url = resolveControlUrl(descriptionUrl, control);
    auto target = splitPlainUrl(url);
    if (!target || target->host != base->host || target->port != base->port) continue;
    return IgdService{url, type, {}};
  }
}

bool isGatewayDescription(std::string_view description) {
  return containsNoCase(description, "InternetGatewayDevice");
}

std::string routerNameOf(std::string_view description) {
  std::string name;
  for (char c : xmlElementText(description, "friendlyName"))
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  if (name.size() > kMaxRouterName) {
    // Steps back while the first dropped byte is a UTF-8 continuation byte. If a two-byte
    // character occupies bytes 127 and 128, the cut moves to 127 and the character goes as a
    // whole. The size test above guarantees that name[cut] exists.
    std::size_t cut = kMaxRouterName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

std::string externalIpOf(std::string_view answer) {
  std::string ip = xmlElementText(answer, "NewExternalIPAddress");
  return isIpv4Literal(ip) ? ip : std::string();
}

std::string pinholeIdOf(std::string_view answer) {
  std::string id = xmlElementText(answer, "UniqueID");
  // The order matters: digits and length are tested first, so std::stoi gets a number of at most
  // 99999 and cannot throw. The id is returned as the router wrote it, leading zeros included.
  if (!isDigits(id) || id.size() > 5 || std::stoi(id) > 65535) return {};
  return id;
}

// The prefix u is bound to the service type, which makes the action element belong to that
// service's namespace. All three arguments are inserted as they stand, and argumentXml must
// already be markup.
std::string soapEnvelope(std::string_view serviceType, std::string_view action, std::string_view argumentXml) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  body.append(action).append(" xmlns:u=\"").append(serviceType).append("\">").append(argumentXml);
  body.append("</u:").append(action).append("></s:Body></s:Envelope>");
  return body;
}

bool parseHttpAnswer(std::string_view raw, std::size_t maxBody, bool ended, HttpResult& out) {
  // Reset first and filled only at the very end, so every early return leaves status 0 and an
  // empty body, even when the same object is reused between calls.
  out = HttpResult{};
  std::size_t headEnd = raw.substr(0, kMaxHead).find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  std::string_view head = raw.substr(0, headEnd);
  std::string_view rest = raw.substr(headEnd + 4);
  // "HTTP/1.x NNN ..."
  if (head.size() < 12 || head.substr(0, 7) != "HTTP/1." || head[8] != ' ' || !isDigits(head.substr(9, 3)) ||
      (head.size() > 12 && head[12] != ' ' && head[12] != '\r'))
    return false;
  const int status = std::stoi(std::string(head.substr(9, 3)));
  std::optional<std::size_t> length;
  bool chunked = false;
  // The first line break ends the status line. The head no longer holds its closing blank line, so
  // the last field has no break after it and next becomes npos, which ends the loop.
  std::size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    std::size_t next = head.find("\r\n", line + 2);
    std::string_view field = head.substr(line + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                    : next - line - 2);
    line = next;
    std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    // The length test turns the prefix comparison into a comparison of the whole name.
    if (name.size() == 14 && startsWithNoCase(name, 0, "content-length")) {
      // Nine digits fit even a 32-bit unsigned long, so std::stoul cannot overflow.
      if (!isDigits(value) || value.size() > 9) return false;
      std::size_t n = std::stoul(std::string(value));
      // A repeated length is accepted when it agrees with the first; two different ones leave the
      // end of the body undefined.
      if (length && *length != n) return false;
      length = n;
    } else if (name.size() == 17 && startsWithNoCase(name, 0, "transfer-encoding")) {
      chunked = containsNoCase(value, "chunked");
    }
  }
  std::string body;
  // Chunked framing takes precedence over a Content-Length, which is then ignored.
  if (chunked) {
    std::size_t at = 0;
    for (;;) {
      std::size_t eol = rest.find("\r\n", at);
      if (eol == std::string_view::npos) return false;
      std::string_view sizeText = rest.substr(at, eol - at);
      // Drops a chunk extension: "1A;name=x" becomes "1A", which the loop below reads as 1 * 16 +
      // 10 = 26 bytes.
      sizeText = sizeText.substr(0, sizeText.find(';'));
      while (!sizeText.empty() && isSpace(sizeText.back())) sizeText.remove_suffix(1);
      if (sizeText.empty() || sizeText.size() > 8) return false;
      std::size_t size = 0;
      for (char c : sizeText) {
        int digit = (c >= '0' && c <= '9') ? c - '0' : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : -1;
        if (digit < 0) return false;
        size = size * 16 + static_cast<std::size_t>(digit);
      }
      at = eol + 2;
      if (size == 0) break;  // trailers, if any, are not read
      // Compares with the room that is left, which avoids a sum that could wrap. With maxBody
      // 65536 and 60000 bytes collected, a chunk may hold at most 5536. It also keeps size + 2
      // small enough for the next test.
      if (size > maxBody - std::min(maxBody, body.size())) return false;
      // Needs the chunk and its closing line break to be present in full; a partly received chunk
      // gives false, and exchange reads more.
      if (rest.size() - at < size + 2 || rest.substr(at + size, 2) != "\r\n") return false;
      body.append(rest.substr(at, size));
      at += size + 2;
    }
  } else if (length) {
    // Too few bytes means the rest is still to come. Bytes beyond the stated length are ignored.
    if (*length > maxBody || rest.size() < *length) return false;
    body.assign(rest.substr(0, *length));
  } else {
    // Without a length or chunks, only the end of the connection shows that the body is complete.
    if (!ended || rest.size() > maxBody) return false;
    body.assign(rest);
  }
  out.status = status;
  out.body = std::move(body);
  return true;
}

std::vector<std::string> discoverIgd(int windowMs) {
  std::vector<std::string> found;
  if (!vxnet::initSockets()) return found;
  const uint8_t group[4] = {239, 255, 255, 250};
  const vxnet::SockAddr target = vxnet::SockAddr::fromV4(group, 1900);
  vxnet::Socket s = vxnet::kInvalidSocket;
  // Binds to the address the system would use toward the multicast group, with port 0 so that the
  // system picks a free one. If that fails, the socket is bound to all IPv4 addresses instead.
  if (auto local = vxnet::localAddressToward(target); local && local->isV4()) {
    local->setPort(0);
    s = vxnet::udpBind(*local);
  }
  if (s == vxnet::kInvalidSocket) s = vxnet::udpBind(vxnet::SockAddr::anyV4(0));
  if (s == vxnet::kInvalidSocket) return found;
  upnp_os::setMulticastTtl(s, 4);
  // One search for each target, since a router may answer to only some of them. One that answers
  // several is kept once, by the duplicate check below.
  for (const char* st : {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                         "urn:schemas-upnp-org:service:WANIPConnection:1",
                         "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    // MX lets devices delay their answer by up to 2 seconds, so a window much shorter than that
    // can miss gateways. The default of 3000 ms leaves a second to spare.
    std::string search =
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ";
    search += st;
    search += "\r\n\r\n";
    vxnet::sendTo(s, target, search.data(), search.size());
  }
  const int64_t start = vxnet::monotonicMs();
  // Holds -1 until the first gateway is accepted, then the time at which collecting stops. Later
  // gateways do not extend it.
  int64_t early = -1;
  char buffer[kMaxDatagram];
  for (;;) {
    const int64_t now = vxnet::monotonicMs();
    if (now - start > windowMs || (early >= 0 && now > early)) break;
    vxnet::SockAddr from;
    // The short wait makes the loop look at the clock regularly, so the search can overrun its
    // window by about 150 ms.
    long n = vxnet::receiveFrom(s, buffer, sizeof buffer, from, 150);
    if (n < 0) break;
    if (n == 0 || !from.isV4()) continue;
    std::string url = ssdpGatewayLocation(std::string_view(buffer, static_cast<std::size_t>(n)), from.ip());
    if (url.empty() || std::find(found.begin(), found.end(), url) != found.end()) continue;
    found.push_back(url);
    if (early < 0) early = vxnet::monotonicMs() + 250;
  }
  vxnet::closeSocket(s);
  return found;
}

HttpResult soapCall(const std::string& controlUrl, const std::string& serviceType, const std::string& action,
                    const std::string& argumentXml) {
  auto url = splitPlainUrl(controlUrl);
  // All checks come before the request is built, because the service type goes into a header and
  // the body unescaped. Sockets are initialised only for a call that passes them.
  if (!url || !serviceTypeAcceptable(serviceType) || !vxnet::initSockets()) return {};
  const std::string body = soapEnvelope(serviceType, action, argumentXml);
  std::string request = requestHead("POST", *url);
  request += "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + serviceType + "#" + action +
             "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return exchange(*url, request, kMaxSoapAnswer, kSoapTotalMs);
}

// Tries the locations in the order they answered and stops at the first with a matching service;
// if none has one, into.service stays empty. It runs inside the call_once of the same Lookup,
// which is why it writes to into without a lock.
void UpnpGateway::lookup(IgdServiceKind kind, Lookup& into) {
  for (const std::string& location : discoverIgd(windowMs_)) {
    auto url = splitPlainUrl(location);
    if (!url) continue;
    HttpResult desc = exchange(*url, requestHead("GET", *url) + "\r\n", kMaxDescription, kDescriptionTimeoutMs);
    if (desc.status != 200) continue;
    if (kind == IgdServiceKind::WanConnection) {
      if (!isGatewayDescription(desc.body)) continue;
      // The name needs its own mutex because routerName can run during a lookup without passing
      // through the once flag. The lock ends with this block and is not held during network calls.
      std::lock_guard<std::mutex> lock(nameMutex_);
      if (routerName_.empty()) routerName_ = routerNameOf(desc.body);
    }
    auto service = pickIgdService(location, desc.body, kind);
    if (!service) continue;
    // This is the address addPortMapping later gives the router as the target of the mapping. It
    // stays empty if no IPv4 route is found.
    if (kind == IgdServiceKind::WanConnection) service->localAddress = localAddressToward(url->host, url->port);
    into.service = std::move(service);
    return;
  }
}

std::optional<IgdService> UpnpGateway::findIgd() {
  // call_once also orders memory, so the read below sees the finished result without a lock. If
  // lookup throws, the flag stays unset and the next caller tries again.
  std::call_once(wan_.once, [this] { lookup(IgdServiceKind::WanConnection, wan_); });
  return wan_.service;
}

std::optional<IgdService> UpnpGateway::findIpv6FirewallService() {
  // Runs a discovery of its own rather than reusing the WAN result, so the first firewall call
  // waits for a full search too.
  std::call_once(firewall_.once, [this] { lookup(IgdServiceKind::Ipv6Firewall, firewall_); });
  return firewall_.service;
}

std::string UpnpGateway::routerName() {
  // Starts no lookup itself; the name appears once findIgd, or a call that uses it, has read a
  // gateway description.
  std::lock_guard<std::mutex> lock(nameMutex_);
  return routerName_;
}

bool UpnpGateway::addPortMapping(int port, const std::string& protocol, const std::string& description) {
  // Bad arguments are turned away before findIgd, so they never cost a discovery.
  if (!portAcceptable(port) || !protocolAcceptable(protocol)) return false;
  auto service = findIgd();
  if (!service) return false;
  const std::string p = std::to_string(port);
  const std::string args = "<NewRemoteHost></NewRemoteHost>" + element("NewExternalPort", p) +
                           element("NewProtocol", protocol) + element("NewInternalPort", p) +
                           element("NewInternalClient", service->localAddress) + element("NewEnabled", "1") +
                           element("NewPortMappingDescription", description) + element("NewLeaseDuration", "0");
  // Anything but HTTP 200 counts as failure, including the status 0 of a call that got no answer.
  return soapCall(service->controlUrl, service->serviceType, "AddPortMapping", args).status == 200;
}

void UpnpGateway::deletePortMapping(int port, const std::string& protocol) {
  if (!portAcceptable(port) || !protocolAcceptable(protocol)) return;
  auto service = findIgd();
  if (!service) return;
  // Names the mapping by the same external port and protocol that addPortMapping sent. The
  // router's answer is dropped, so callers do not learn whether a mapping was removed.
  const std::string args = "<NewRemoteHost></NewRemoteHost>" + element("NewExternalPort", std::to_string(port)) +
                           element("NewProtocol", protocol);
  soapCall(service->controlUrl, service->serviceType, "DeletePortMapping", args);
}

std::string UpnpGateway::getExternalIp() {
  auto service = findIgd();
  if (!service) return {};
  // Looks at the body only: an error answer has no address element and therefore also gives "".
  return externalIpOf(soapCall(service->controlUrl, service->serviceType, "GetExternalIPAddress", "").body);
}

std::string UpnpGateway::addPinhole(const std::string& ipv6, int port, const std::string& protocol) {
  if (!isIpv6Literal(ipv6) || !portAcceptable(port) || !protocolAcceptable(protocol)) return {};
  auto service = findIpv6FirewallService();
  if (!service) return {};
  // The protocol goes out as its IP protocol number, 6 for TCP and 17 for UDP; the check above
  // leaves no third case. The lease of 86400 seconds is 24 * 60 * 60, one day, after which the
  // pinhole has to be requested again.
  const std::string args = "<RemoteHost></RemoteHost>" + element("RemotePort", "0") + element("InternalClient", ipv6) +
                           element("InternalPort", std::to_string(port)) +
                           element("Protocol", protocol == "TCP" ? "6" : "17") + element("LeaseTime", "86400");
  HttpResult answer = soapCall(service->controlUrl, service->serviceType, "AddPinhole", args);
  return answer.status == 200 ? pinholeIdOf(answer.body) : std::string();
}

void UpnpGateway::deletePinhole(const std::string& uniqueId) {
  // The "" that addPinhole returns on failure stops here, so its result can be passed back without
  // a test.
  if (!isDigits(uniqueId) || uniqueId.size() > 5) return;
  auto service = findIpv6FirewallService();
  if (!service) return;
  soapCall(service->controlUrl, service->serviceType, "DeletePinhole", element("UniqueID", uniqueId));
}

// The language lets only one thread run the initialisation of the static, so concurrent first
// callers all get the same object.
UpnpGateway& upnpGateway() {
  static UpnpGateway* gateway = new UpnpGateway();  // lives until exit: worker threads may still use it
  return *gateway;
}

}  // namespace vxshell
