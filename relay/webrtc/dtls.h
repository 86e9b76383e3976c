// DTLS 1.2 server for DTLS-SRTP (RFC 5764) with OpenSSL 3, driven from
// outside: datagrams go in through handleDatagram, the datagrams to send
// come back in a list, and retransmissions run from handleTimeout.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/webrtc/sdp.h"
#include "relay/webrtc/srtp.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;
struct bio_st;

namespace vxrtc {

// A self-signed ECDSA P-256 certificate with its SSL context.
class Certificate {
 public:
  ~Certificate();
  // Generates a new certificate (each call a new key).
  static std::shared_ptr<Certificate> generate(const std::string& commonName, std::string* error);
  // The process's one certificate, made at first use; null when that failed.
  static std::shared_ptr<Certificate> processCertificate(std::string* error = nullptr);

  const Fingerprint& fingerprint() const { return fingerprint_; }  // sha-256
  x509_st* x509() const { return x509_; }
  evp_pkey_st* key() const { return key_; }
  ssl_ctx_st* serverContext() const { return ctx_; }

 private:
  Certificate() = default;
  x509_st* x509_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  ssl_ctx_st* ctx_ = nullptr;
  Fingerprint fingerprint_;
};

using DatagramList = std::vector<std::vector<uint8_t>>;

class DtlsServer {
 public:
  enum class State { Handshaking, Connected, Failed, Closed };

  // `peerFingerprints`: the remote a=fingerprint lines; the peer's
  // certificate must match one of them.
  DtlsServer(std::shared_ptr<Certificate> cert, std::vector<Fingerprint> peerFingerprints, size_t mtu = 1200);
  ~DtlsServer();
  DtlsServer(const DtlsServer&) = delete;
  DtlsServer& operator=(const DtlsServer&) = delete;

  bool init(std::string* error);

  // Processes one incoming DTLS datagram; datagrams to send are appended.
  // Records that cannot be valid (a length beyond the datagram or above
  // the maximum, no DTLS content type, a body of an encrypted epoch shorter
  // than the cipher's minimum) are discarded before OpenSSL sees them; once
  // connected only close_notify closes, and only a fatal alert of the peer
  // (or another error after which OpenSSL keeps no connection) fails.
  void handleDatagram(const uint8_t* data, size_t size, DatagramList& out);
  // Milliseconds until the retransmission timer fires, -1 when none runs.
  long timeoutMs() const;
  void handleTimeout(DatagramList& out);
  // Sends close_notify.
  void close(DatagramList& out);

  State state() const { return state_; }
  const std::string& failure() const { return failure_; }
  // Records dropped as invalid (RFC 6347 4.1.2.7: discarded, the
  // connection stays) since the start, and why the last one was.
  uint64_t discardedRecords() const { return discarded_; }
  const std::string& lastDiscard() const { return lastDiscard_; }

  // After the handshake: the negotiated profile and the exported keys.
  SrtpProfile srtpProfile() const { return profile_; }
  const std::vector<uint8_t>& localKey() const { return localKey_; }  // ours (server)
  const std::vector<uint8_t>& localSalt() const { return localSalt_; }
  const std::vector<uint8_t>& remoteKey() const { return remoteKey_; }
  const std::vector<uint8_t>& remoteSalt() const { return remoteSalt_; }

  // Used by the verification callback.
  bool checkPeerCertificate(x509_st* cert);

 private:
  void drive(DatagramList& out);
  void fail(const std::string& why);
  void discard(std::string why);
  bool exportKeys();

  std::shared_ptr<Certificate> cert_;
  std::vector<Fingerprint> peerFingerprints_;
  size_t mtu_;
  ssl_st* ssl_ = nullptr;
  bio_st* rbio_ = nullptr;
  bio_st* wbio_ = nullptr;
  DatagramList* pending_ = nullptr;
  State state_ = State::Handshaking;
  std::string failure_;
  uint64_t discarded_ = 0;
  std::string lastDiscard_;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  std::vector<uint8_t> localKey_, localSalt_, remoteKey_, remoteSalt_;

  friend struct DtlsBio;
};

// The latest OpenSSL error queue entry as text (and clears the queue).
std::string opensslError();

}  // namespace vxrtc
