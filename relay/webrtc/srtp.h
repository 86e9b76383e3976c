// SRTP and SRTCP (RFC 3711, RFC 7714).
//
// The RTP protect path, which runs for every packet of every viewer, is done
// with OpenSSL EVP directly (AES-128 counter mode with HMAC-SHA1-80, and
// AEAD-AES-128-GCM, key derivation included); its output is byte-identical
// to libsrtp2's (see srtp_test.cpp). RTCP in both directions goes through
// libsrtp2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_cipher_ctx_st;
struct gcm128_context;
struct evp_mac_ctx_st;
struct srtp_ctx_t_;

namespace vxrtc {

enum class SrtpProfile { Aes128CmSha1_80, AeadAes128Gcm };

const char* srtpProfileName(SrtpProfile p);
// Master key and salt lengths; bytes added to each RTP packet.
size_t srtpKeyLength(SrtpProfile p);
size_t srtpSaltLength(SrtpProfile p);
size_t srtpRtpOverhead(SrtpProfile p);
// Upper bound of what RTCP protection adds.
constexpr size_t kSrtcpMaxOverhead = 4 + 16;

struct Aes128Key;
struct GcmKey;

// The sender side of one SRTP session. AEAD_AES_128_GCM runs the
// transport's own VAES/VPCLMULQDQ GCM where the CPU has those instructions,
// else OpenSSL's GCM mode (its GHASH) over AES-NI block and counter
// functions, else EVP; AES_CM_128_HMAC_SHA1_80 uses EVP.
class SrtpSender {
 public:
  // Auto: the fastest the CPU allows. AesNi: OpenSSL's GCM mode over AES-NI
  // (where available). Evp: EVP only.
  enum class Engine { Auto, AesNi, Evp };

  SrtpSender();
  ~SrtpSender();
  SrtpSender(const SrtpSender&) = delete;
  SrtpSender& operator=(const SrtpSender&) = delete;

  bool init(SrtpProfile profile, const uint8_t* masterKey, const uint8_t* masterSalt, Engine engine = Engine::Auto);
  bool ready() const { return ready_; }
  // True when GCM packets take an AES-NI path; vaes() for the VAES one.
  bool accelerated() const { return gcm_ != nullptr || gcmKey_ != nullptr; }
  bool vaes() const { return gcmKey_ != nullptr; }
  SrtpProfile profile() const { return profile_; }

  // Protects one RTP packet in place. `cap` is the room of the buffer (it
  // must hold len + srtpRtpOverhead). Returns false on a malformed header.
  // Not thread-safe: one caller at a time.
  bool protect(uint8_t* packet, size_t& len, size_t cap);
  // The same for a packet whose last `extLen` bytes lie elsewhere: the
  // first `len` bytes (the whole RTP header and maybe more) are in
  // `packet`, the rest is read from `ext` and written encrypted behind
  // them. On return `len` is the protected packet's length in `packet`.
  bool protect(uint8_t* packet, size_t& len, const uint8_t* ext, size_t extLen, size_t cap);

 private:
  struct Roc {
    uint32_t ssrc = 0;
    uint32_t roc = 0;
    uint16_t lastSeq = 0;
    bool used = false;
  };
  uint32_t rocFor(uint32_t ssrc, uint16_t seq);

  bool ready_ = false;
  SrtpProfile profile_ = SrtpProfile::Aes128CmSha1_80;
  uint8_t salt_[14] = {0};
  evp_cipher_ctx_st* cipher_ = nullptr;
  evp_mac_ctx_st* mac_ = nullptr;
  std::unique_ptr<Aes128Key> aesKey_;
  gcm128_context* gcm_ = nullptr;
  std::unique_ptr<GcmKey> gcmKey_;
  Roc rocs_[8];
};

// A libsrtp2 session (one direction). Used for RTCP, and by tests and
// benchmarks as the reference for RTP.
class LibSrtpSession {
 public:
  LibSrtpSession() = default;
  ~LibSrtpSession();
  LibSrtpSession(const LibSrtpSession&) = delete;
  LibSrtpSession& operator=(const LibSrtpSession&) = delete;

  bool init(SrtpProfile profile, const uint8_t* masterKey, const uint8_t* masterSalt, bool outbound,
            std::string* error = nullptr);
  bool ready() const { return ctx_ != nullptr; }

  bool protectRtp(uint8_t* packet, size_t& len, size_t cap);
  bool unprotectRtp(uint8_t* packet, size_t& len);
  bool protectRtcp(uint8_t* packet, size_t& len, size_t cap);
  bool unprotectRtcp(uint8_t* packet, size_t& len);

 private:
  srtp_ctx_t_* ctx_ = nullptr;
};

}  // namespace vxrtc
