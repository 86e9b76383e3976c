// Fuzz target for the signed offer: a request read with the viewer server's
// limits, its query's signature, time stamp, viewer id and name, the time
// stamp's number (checked against strtoll where that cannot overflow), its
// freshness at the clock's extremes, the signature check with a fixed key and
// the memory of accepted signatures.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto/crypto.h"
#include "net/fuzz_input.h"
#include "streaming/admission/doorman.h"
#include "streaming/viewer/viewerserver.h"
#include "streaming/viewer/viewertext.h"

namespace vxshell {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  vxnet::HttpRequest in;
  if (vxnet::readFuzzRequest(data, size, vxsrv::kRequestLimits, in) != vxnet::HttpRead::Ok) return 0;
  vxsrv::Request req{in.method, in.path, in.query, in.headers, in.body, "203.0.113.9"};
  const std::string sig = queryParam(req, "sig");
  const std::string ts = queryParam(req, "ts");
  queryParam(req, "vid");
  queryParam(req, "name");

  const std::optional<std::int64_t> seconds = signatureSeconds(ts);
  if (seconds) {
    if (*seconds == 0 || *seconds > 1000000000000000 || *seconds < -1000000000000000) std::abort();
    std::size_t digits = 0;
    for (char c : ts) digits += c >= '0' && c <= '9';
    if (digits <= 15 && ts.find('\0') == std::string::npos) {
      errno = 0;
      if (std::strtoll(ts.c_str(), nullptr, 10) != *seconds || errno != 0) std::abort();
    }
    for (std::int64_t now : {INT64_MIN, INT64_C(-1), INT64_C(0), INT64_C(1700000000), INT64_MAX}) {
      const bool fresh = signatureFresh(*seconds, now);
      const long double distance = static_cast<long double>(*seconds) - static_cast<long double>(now);
      if (fresh != (distance >= -60 && distance <= 60)) std::abort();
    }
  }

  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string good = hmacSha256Hex(key, req.body + "|" + ts);
  if (good.size() != 64) std::abort();
  if (signatureMatches(key, req.body, sig, ts) != (sig == good)) std::abort();
  if (!signatureMatches(key, req.body, good, ts)) std::abort();

  SignatureMemory memory(4, 1000);
  if (!memory.firstUse(sig, 0) || memory.firstUse(sig, 999) || !memory.firstUse(sig, 1000)) std::abort();
  return 0;
}

}  // namespace vxshell
