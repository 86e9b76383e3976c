// For the fuzz targets of the servers: one request read from a fuzzer's
// input as a connection would deliver it. The first byte chooses the size of
// each receive (1 to 64), so heads and bodies arrive in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/http.h"

namespace vxnet {

inline HttpRead readFuzzRequest(const uint8_t* data, std::size_t size, const HttpLimits& limits, HttpRequest& out) {
  if (size == 0) return HttpRead::Closed;
  std::size_t piece = 1 + data[0] % 64;
  std::size_t pos = 1;
  return readRequest(
      [&](char* buf, std::size_t n) -> std::size_t {
        std::size_t take = piece < n ? piece : n;
        if (take > size - pos) take = size - pos;
        for (std::size_t i = 0; i < take; ++i) buf[i] = static_cast<char>(data[pos + i]);
        pos += take;
        return take;
      },
      limits, out);
}

}  // namespace vxnet
