// SDP for a send-only endpoint (ICE-lite, or full ICE with ICE servers):
// parsing of a remote offer and writing of the answer (RFC 8866, 8829,
// 8843).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vxrtc {

struct Fingerprint {
  std::string algorithm;  // lower case, e.g. "sha-256"
  std::string value;      // upper-case hex pairs separated by ':'
};

class Description {
 public:
  struct RtpMap {
    int payloadType = -1;
    std::string format;  // codec name as written, e.g. "H264", "opus", "AV1"
    int clockRate = 0;
    int channels = 0;  // 0 when absent
    std::vector<std::string> fmtps;
    std::vector<std::string> rtcpFbs;
  };

  struct Media {
    std::string type;   // "video", "audio", "application", ...
    std::string proto;  // "UDP/TLS/RTP/SAVPF", ...
    int port = 0;
    std::vector<std::string> formats;  // as listed on the m-line
    std::string mid;
    std::string direction = "sendrecv";
    bool rtcpMux = false;
    bool rtcpRsize = false;
    std::vector<RtpMap> rtpMaps;                          // in m-line order
    std::vector<std::pair<int, std::string>> extMaps;    // id, URI
    std::vector<std::pair<uint32_t, std::string>> ssrcs;  // SSRC, CNAME (our own, for the answer)

    // Payload types whose rtpmap format is `format` (exact), in offer order.
    std::vector<int> payloadTypesFor(const std::string& format) const;
    const RtpMap* rtpMap(int payloadType) const;
    // Smallest extmap id with exactly this URI, 0 when there is none.
    int extensionId(const std::string& uri) const;
    void addSSRC(uint32_t ssrc, const std::string& cname);
    bool isRtp() const { return !formats.empty() && proto.find("RTP") != std::string::npos; }
  };

  struct Candidate {
    std::string address;
    uint16_t port = 0;
    std::string type;  // "host", "srflx", "prflx", "relay"
  };

  std::string type;  // "offer"
  std::vector<Candidate> candidates;  // UDP candidates of all sections
  std::string iceUfrag, icePwd;
  std::vector<Fingerprint> fingerprints;
  std::string setup;  // "actpass", "active", "passive"
  bool iceLite = false;
  std::vector<std::string> bundleMids;
  std::vector<Media> media;
};

// Parses an SDP offer. Returns nullopt with a short reason for anything
// malformed or unusable (no media, no ICE credentials, no fingerprint, a
// setup role that leaves us no DTLS server role, oversize input).
std::optional<Description> parseOffer(const std::string& sdp, std::string* error);

constexpr const char* kMidExtensionUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// What goes into one section of the answer.
struct AnswerSection {
  int payloadType = -1;  // the one codec to send; -1 rejects the section
  std::vector<std::pair<uint32_t, std::string>> ssrcs;
};

// One of our candidates as the answer lists it (host ones by far the most).
struct HostCandidate {
  std::string address;  // IP literal
  uint16_t port = 0;
  uint32_t foundation = 0;
  uint32_t priority = 0;
  std::string type = "host";  // "host", "srflx", "relay"
  std::string relatedAddress;  // srflx and relay: raddr and rport
  uint16_t relatedPort = 0;
};

struct AnswerParams {
  std::string iceUfrag, icePwd;
  Fingerprint fingerprint;  // ours
  std::vector<HostCandidate> candidates;
  uint64_t sessionId = 0;
  bool lite = true;  // a=ice-lite (without ICE servers)
};

// Writes the answer: a=ice-lite (when lite), a=setup:passive, our fingerprint, rtcp-mux,
// the offer's MIDs with BUNDLE over the accepted sections, per accepted
// section the chosen codec with its offered fmtp and the supported
// rtcp-fb (nack, nack pli, ccm fir), the MID header extension when offered,
// and a=ssrc lines; all candidates and a=end-of-candidates in the first
// accepted section, in the order given. `sections` has one entry per offered
// media section.
std::string writeAnswer(const Description& offer, const std::vector<AnswerSection>& sections,
                        const AnswerParams& params);

// "sha-256" digest of DER bytes in SDP form (upper-case hex pairs with ':').
std::string fingerprintOf(const std::string& algorithm, const uint8_t* der, size_t len);

}  // namespace vxrtc
