// Fuzz target for the MPEG-TS/PES demultiplexer. The input is cut into
// datagrams of varying lengths (taken from the input itself) so that packets
// straddle datagram boundaries; every delivered unit is read whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "relay/tsdemux.h"

namespace {

volatile uint8_t sinkSum;

void touch(const uint8_t* data, std::size_t size, int64_t pts) {
  if (pts < 0 || pts >= (int64_t{1} << 33)) std::abort();
  uint8_t s = 0;
  for (std::size_t i = 0; i < size; ++i) s = static_cast<uint8_t>(s + data[i]);
  sinkSum = s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  vxrelay::TsDemux demux(touch, touch, touch);
  std::size_t pos = 0;
  while (pos < size) {
    // Two bytes choose the next datagram's length (1 to 4096 bytes).
    std::size_t want = 1316;
    if (size - pos >= 2) {
      want = 1 + ((std::size_t{data[pos]} << 8 | data[pos + 1]) % 4096);
      pos += 2;
    }
    std::size_t n = want < size - pos ? want : size - pos;
    demux.feed(data + pos, n);
    pos += n;
  }
  if (demux.packets() > size / 188 + 1) std::abort();
  return 0;
}
