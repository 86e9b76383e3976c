// The receive-only load viewer's side of a connection, shared by the fan-out
// benchmarks: the CPU clocks they report, the SDP field lookup, and ICE plus
// DTLS against the relay's ICE-lite port with the transport's own STUN
// builder and an OpenSSL DTLS client.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "net/udp.h"
#include "relay/webrtc/dtls.h"
#include "net/stun.h"
#include "relay/webrtc/test_dtls_client.h"

namespace vxbench {

inline double threadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

inline double processCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// The first group of `re` in the SDP, "" when it does not match.
inline std::string sdpField(const std::string& sdp, const std::string& re) {
  std::smatch m;
  return std::regex_search(sdp, m, std::regex(re)) ? m[1].str() : "";
}

// One Binding request (USE-CANDIDATE) with the answer's credentials, then
// the DTLS handshake as client on the same socket. True once DTLS is done.
inline bool connectLoadViewer(vxnet::UdpSocket& sock, const vxnet::SockAddr& server,
                              const std::string& remoteUfrag, const std::string& localUfrag, const std::string& remotePwd,
                              const std::shared_ptr<vxrtc::Certificate>& cert) {
  int big = 8 << 20;
  setsockopt(static_cast<int>(sock.handle()), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  auto req = vxnet::stun::Builder(vxnet::stun::kBindingRequest, vxnet::stun::randomTransactionId())
                 .username(remoteUfrag + ":" + localUfrag)
                 .priority(1)
                 .iceControlling(1)
                 .useCandidate()
                 .finish(&remotePwd);
  sock.sendOne(server, req.data(), req.size());
  std::vector<uint8_t> buf(2048);
  vxnet::SockAddr from;
  if (sock.receive(buf.data(), buf.size(), from, 1000) <= 0) return false;
  vxrtc::testing::DtlsClient dtls(cert, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
  auto d = dtls.step();
  for (int i = 0; i < 20 && !dtls.done(); ++i) {
    if (!d.empty()) sock.sendOne(server, d.data(), d.size());
    int n = sock.receive(buf.data(), buf.size(), from, 1000);
    if (n <= 0) return false;
    d = dtls.feed(buf.data(), n);
  }
  if (!d.empty()) sock.sendOne(server, d.data(), d.size());
  return dtls.done();
}

}  // namespace vxbench
