// Fuzz target for the SDP offer parser and the answer writer: an offer that
// is accepted gives answers (every section with its first codec, and every
// section rejected) whose only control bytes are the CR LF line ends, so no
// offered text can add or break a line of the answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "relay/webrtc/sdp.h"
#include "relay/webrtc/test_sdp_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string offer(reinterpret_cast<const char*>(data), size);
  auto d = vxrtc::parseOffer(offer, nullptr);
  if (!d) return 0;
  vxrtc::AnswerParams params{"abcd1234", "0123456789abcdefghijklmn", {"sha-256", "AB:CD"}, {{"192.0.2.1", 8189}}, 1};
  std::vector<vxrtc::AnswerSection> accepted(d->media.size()), rejected(d->media.size());
  for (std::size_t i = 0; i < d->media.size(); ++i) {
    if (d->media[i].rtpMaps.empty()) continue;
    accepted[i].payloadType = d->media[i].rtpMaps.front().payloadType;
    accepted[i].ssrcs = {{0x56525856u, "varnix-video"}};
  }
  for (const auto* sections : {&accepted, &rejected}) {
    std::string answer = vxrtc::writeAnswer(*d, *sections, params);
    if (!vxrtc::testing::onlyCrlfControls(answer)) {
      std::fprintf(stderr, "sdp_fuzz: control byte in the answer:\n%s\n", answer.c_str());
      std::abort();
    }
  }
  return 0;
}
