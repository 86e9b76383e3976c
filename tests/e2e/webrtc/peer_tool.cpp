// Test program: runs the relay's WebRTC transport for one viewer. Reads an
// SDP offer on stdin (ended by a line "END"), prints the answer followed by
// "END", waits for the connection and sends the access units of an Annex-B
// H.264 file (split at access unit delimiters) or of an AV1 OBU file (.obu,
// split at temporal delimiters) at 60 frames per second,
// with a silent Opus frame every 20 ms. Prints one "stats ..." line at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "relay/webrtc/peer.h"

using namespace vxrtc;
using namespace std::chrono_literals;

// Sends a prerecorded video file over one peer connection, in steps that build on each other. The
// file is split into units first. The offer then goes to setRemoteDescription, and the onTrack
// callback fills the shared video, audio, vcfg and acfg; the send loop later sets the timestamps
// in these same configs, which the packetizers were built with. stdout carries the answer and the
// stats line, while logs and errors go to stderr. The exit code is 2 without a file argument, 1
// when setup or connecting fails and 0 after sending.
int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: peer_tool <file.h264> [drop-fraction]\n");
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string path = argv[1];
  bool av1 = path.size() > 4 && path.substr(path.size() - 4) == ".obu";
  std::vector<std::vector<uint8_t>> units;
  if (av1) {
    // Low-overhead OBU stream: a temporal unit starts at each temporal
    // delimiter.
    size_t pos = 0;
    while (pos < file.size()) {
      uint8_t h = file[pos];
      // Bit 0x04 of the OBU header announces a second header byte, so the size field starts one
      // byte later.
      size_t hl = (h & 0x04) ? 2 : 1, len = 0, n = 0;
      // Without the size flag (0x02) the start of the next OBU is unknown, so splitting stops and
      // keeps the units found so far.
      if (!(h & 0x02) || pos + hl >= file.size()) break;
      // The size is LEB128: seven bits per byte, lowest first, with the top bit set while more
      // follow. 0x85 0x02 gives 5 + (2 << 7) = 261. At most 8 bytes are read.
      for (int shift = 0; n < 8 && pos + hl + n < file.size(); shift += 7) {
        uint8_t b = file[pos + hl + n++];
        len |= size_t(b & 0x7f) << shift;
        if (!(b & 0x80)) break;
      }
      // Clamped so that a truncated last OBU ends with the file. end lies past pos in any case, as
      // the header is at least one byte, so the loop advances.
      size_t end = std::min(file.size(), pos + hl + n + len);
      // Type 2 is the temporal delimiter: header 0x12 gives (0x12 >> 3) & 0x0f = 2. Data before
      // the first delimiter still gets a unit, so back() is valid.
      if (((h >> 3) & 0x0f) == 2 || units.empty()) units.emplace_back();
      units.back().insert(units.back().end(), file.begin() + pos, file.begin() + end);
      pos = end;
    }
  } else {
    for (const auto& n : splitAnnexB(file.data(), file.size())) {
      // NAL type 9 is the access unit delimiter; as above, the first NAL opens a unit whatever its
      // type.
      if ((n.data[0] & 0x1f) == 9 || units.empty()) units.emplace_back();
      // splitAnnexB yields NALs without their start codes, so each gets a four-byte one again.
      units.back().insert(units.back().end(), {0, 0, 0, 1});
      units.back().insert(units.back().end(), n.data, n.data + n.size);
    }
  }
  initLogger(LogLevel::Info, [](LogLevel, const std::string& m) { fprintf(stderr, "transport: %s\n", m.c_str()); });

  std::string offer, line;
  while (std::getline(std::cin, line) && line != "END") offer += line + "\n";

  Configuration cfg;
  if (argc > 2) cfg.testDropVideoFraction = std::stod(argv[2]);
  std::string err;
  auto transport = Transport::open(Transport::Options{0, ""}, &err);
  if (!transport) {
    fprintf(stderr, "transport: %s\n", err.c_str());
    return 1;
  }
  auto pc = PeerConnection::create(transport, cfg, &err);
  std::shared_ptr<Track> video, audio;
  std::shared_ptr<RtpPacketizationConfig> vcfg, acfg;
  // Has to be registered before setRemoteDescription, so that the tracks of the offer find it.
  pc->onTrack([&](std::shared_ptr<Track> t) {
    auto media = t->description();
    if (media.type == "video") {
      auto pts = media.payloadTypesFor(av1 ? "AV1" : "H264");
      if (pts.empty()) return;
      vcfg = std::make_shared<RtpPacketizationConfig>(av1 ? 0x56525857u : 0x56525856u, "varnix-video", pts[0], 90000);
      std::shared_ptr<RtpPacketizer> h;
      if (av1)
        h = std::make_shared<AV1RtpPacketizer>(vcfg, 1220);
      else
        h = std::make_shared<H264RtpPacketizer>(vcfg, 1220);
      h->addToChain(std::make_shared<RtcpSrReporter>(vcfg));
      h->addToChain(std::make_shared<RtcpNackResponder>(512));
      // media is a local copy, so the added SSRC reaches the track only through setDescription.
      media.addSSRC(vcfg->ssrc, vcfg->cname);
      t->setDescription(media);
      t->setMediaHandler(h);
      video = t;
    } else if (media.type == "audio") {
      auto pts = media.payloadTypesFor("opus");
      if (pts.empty()) return;
      acfg = std::make_shared<RtpPacketizationConfig>(0x56525841u, "varnix-audio", pts[0], 48000);
      // The audio SSRC is not added to the description; the packets are given the mid instead, by
      // which a receiver can assign them to their media section.
      acfg->midExtensionId = media.extensionId(kMidExtensionUri);
      acfg->mid = media.mid;
      auto h = std::make_shared<OpusRtpPacketizer>(acfg);
      h->addToChain(std::make_shared<RtcpSrReporter>(acfg));
      t->setMediaHandler(h);
      audio = t;
    }
  });
  if (!pc->setRemoteDescription(offer, &err)) {
    fprintf(stderr, "offer: %s\n", err.c_str());
    return 1;
  }
  auto answer = pc->localDescription();
  if (!answer) return 1;
  // endl also flushes: the other side needs the answer before it can connect, and the wait below
  // starts right after.
  std::cout << *answer << "END" << std::endl;

  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pc->state() != PeerConnection::State::Connected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  if (pc->state() != PeerConnection::State::Connected) {
    fprintf(stderr, "not connected\n");
    return 1;
  }
  const uint8_t silence[] = {0xf8, 0xff, 0xfe};
  auto start = std::chrono::steady_clock::now();
  size_t sentVideo = 0, sentAudio = 0, audioFrames = units.size() * 60 / 50 / 2 + 1;
  for (size_t i = 0, a = 0; i < units.size() || a < audioFrames;) {
    auto now = std::chrono::steady_clock::now();
    // Due times are computed from start and the index, not from the previous send, so delays do
    // not add up and a late unit goes out at once.
    auto tv = start + std::chrono::microseconds(16667 * i);
    auto ta = start + std::chrono::milliseconds(20 * a);
    if (i < units.size() && now >= tv) {
      // 90000 / 60 = 1500 ticks per unit, so unit 60 is stamped 90000, one second in. The stamp
      // must be set before send, and follows the index even when sending is late.
      vcfg->timestamp = vcfg->startTimestamp + static_cast<uint32_t>(1500 * i);
      sentVideo += video && video->send(units[i].data(), units[i].size());
      ++i;
    } else if (a < audioFrames && now >= ta) {
      // 48000 Hz times 20 ms is 960 ticks. Without an Opus track acfg and audio stay null, and the
      // frames are counted off without being sent.
      if (acfg) acfg->timestamp = acfg->startTimestamp + static_cast<uint32_t>(960 * a);
      sentAudio += audio && audio->send(silence, sizeof silence);
      ++a;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::this_thread::sleep_for(1500ms);  // NACKs and the last RTCP
  auto st = video ? video->stats() : Track::Stats{};
  printf("stats video=%zu audio=%zu packets=%llu dropped=%llu nacks=%llu retransmitted=%llu path=%s\n", sentVideo,
         sentAudio, (unsigned long long)st.packetsSent, (unsigned long long)st.packetsDropped,
         (unsigned long long)st.nacksReceived, (unsigned long long)st.retransmitted,
         vxnet::sendPathName(transport->socket().sendPath()));
  // Piped output is buffered, so the line is pushed out before the connection is closed.
  fflush(stdout);
  pc->close();
  return 0;
}
