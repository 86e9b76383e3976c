/*
 * Puts the relay's request handler behind the vxnet HTTP server. start() packs the handler into a
 * policy of callbacks; a request passes the Origin check, then runHandler(), then
 * serializeResponse(), which yields the bytes to send. Error answers take the same serializer, so
 * they carry the same headers. The two refusal counters are shared by every HttpServer in the
 * process.
 */
#include "relay/httpserver.h"

#include "net/socket.h"
#include "relay/relaylog.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <vector>

namespace vxrelay {

namespace {

// A refusal counted and printed with the count so far, one line per second
// at most, so that a client hammering the port cannot flood the stream log.
class RefusalLine {
 public:
  // Keeps the pointer, not a copy, so the format must outlive the object; it has to take exactly
  // one %llu.
  explicit RefusalLine(const char* format) : format_(format) {}
  void count() {
    uint64_t n = refused_.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t second = vxnet::monotonicMs() / 1000;
    int64_t last = lastSecond_.load(std::memory_order_relaxed);
    // Several threads may see a new second at once; the exchange lets one of them print. With 500
    // refusals in one second the first prints 1, the rest stay silent, and the next second's first
    // prints 501.
    if (second != last && lastSecond_.compare_exchange_strong(last, second))
      relayPrint(format_, static_cast<unsigned long long>(n));
  }

 private:
  const char* format_;
  std::atomic<uint64_t> refused_{0};
  // -1 differs from second 0, so a refusal right at the clock's start is printed too.
  std::atomic<int64_t> lastSecond_{-1};
};

RefusalLine originRefusals("relay: Anfrage mit Origin-Header abgewiesen (%llu insgesamt)\n");
RefusalLine fullRefusals("relay: HTTP-Server voll, Verbindung mit 503 abgewiesen (%llu insgesamt)\n");

}  // namespace

// The header's presence decides, whatever its value, so a browser's CORS preflight is refused as
// well.
bool refusedByOrigin(const HttpReq& req) { return req.headers.count("origin") != 0; }

const char* reasonText(int32_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
  }
}

namespace {

HttpResp failedResponse() {
  HttpResp resp;
  resp.status = 500;
  resp.body = "{}";
  return resp;
}

// Gives no value when writeResponse() declines the response. The handler's own headers are
// appended after the fixed ones and do not replace them.
std::optional<std::string> writeWire(const HttpResp& resp) {
  std::string length = std::to_string(resp.body.size());
  std::vector<vxnet::HttpHeader> headers = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, PATCH, DELETE, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type, If-Match"},
      {"Access-Control-Expose-Headers", "Location, Link"},
      {"Content-Type", resp.contentType},
      {"Content-Length", length},
      {"Connection", "close"},
  };
  headers.reserve(headers.size() + resp.headers.size());
  for (const auto& [name, value] : resp.headers) headers.push_back({name, value});
  return vxnet::writeResponse(resp.status, reasonText(resp.status), headers, resp.body);
}

}  // namespace

std::string serializeResponse(const HttpResp& resp) {
  if (auto wire = writeWire(resp)) return std::move(*wire);
  // Dereferenced without a test, so failedResponse() must stay a response that writeWire() can
  // write.
  return *writeWire(failedResponse());
}

HttpResp runHandler(const HttpHandler& handler, const HttpReq& req) {
  HttpResp resp;
  try {
    if (handler) handler(req, resp);
  } catch (...) {
    // Replaces the whole response, so nothing a handler filled in before throwing is sent.
    resp = failedResponse();
  }
  return resp;
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer() { stop(); }

// start() passes these limits on, so set them before it.
void HttpServer::setLimits(int maxConnections, int headTimeMs, int requestTimeMs) {
  limits_.maxConnections = maxConnections;
  limits_.headTimeMs = headTimeMs;
  limits_.requestTimeMs = requestTimeMs;
}

bool HttpServer::start(uint16_t port, HttpHandler handler, bool loopbackOnly) {
  // The callback shares ownership of the handler, which therefore lives as long as any copy of the
  // policy does.
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  vxnet::HttpServerPolicy policy;
  policy.serve = [shared](vxnet::HttpRequest& req, const vxnet::SockAddr&) {
    vxnet::HttpAnswer answer;
    if (refusedByOrigin(req)) {
      originRefusals.count();
      HttpResp refused;
      refused.status = 403;
      answer.bytes = serializeResponse(refused);
    } else {
      answer.bytes = serializeResponse(runHandler(*shared, req));
    }
    return answer;
  };
  policy.statusAnswer = [](int status) {
    HttpResp resp;
    resp.status = status;
    return serializeResponse(resp);
  };
  policy.refusedFull = [] { fullRefusals.count(); };
  return server_.start(loopbackOnly ? vxnet::SockAddr::loopbackV4(port) : vxnet::SockAddr::anyV4(port),
                       std::move(policy), limits_);
}

void HttpServer::stop() { server_.stop(); }

}  // namespace vxrelay
