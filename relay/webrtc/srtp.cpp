/*
 * Derives session keys from a DTLS-negotiated master key and salt, then encrypts and authenticates
 * packets in place. SrtpSender handles outgoing RTP: init picks a GCM engine or sets up counter
 * mode with HMAC, and protect finds the payload, estimates the rollover counter, builds the IV
 * from it and appends the tag. LibSrtpSession wraps a libsrtp2 context for one direction. Both
 * must be initialised before use, may be initialised again with new keys, and refuse packets after
 * a failed init. Lengths passed by reference change only on success, except that a split packet
 * may already have grown when a cipher call fails.
 */
#include "relay/webrtc/srtp.h"

#include "relay/webrtc/aesni.h"
#include "relay/webrtc/gcm.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/modes.h>
#include <openssl/params.h>
#include <srtp2/srtp.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace vxrtc {

const char* srtpProfileName(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}
size_t srtpKeyLength(SrtpProfile) { return 16; }
size_t srtpSaltLength(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 12 : 14; }
// The GCM tag is sent whole; the HMAC-SHA1 tag is cut to 80 bits, which is 10 bytes.
size_t srtpRtpOverhead(SrtpProfile p) { return p == SrtpProfile::AeadAes128Gcm ? 16 : 10; }

namespace {

// Key derivation with the AES-CM PRF (RFC 3711 4.3, key derivation rate 0):
// x = master salt (padded to 14 bytes) with the label xored into byte 7;
// the output is the AES-CTR key stream with IV x || 0x0000.
bool deriveKey(const uint8_t* masterKey, const uint8_t* masterSalt, size_t saltLen, uint8_t label, uint8_t* out,
               size_t outLen) {
  uint8_t iv[16] = {0};
  memcpy(iv, masterSalt, saltLen);
  // The label is followed by a 48-bit index, zero here. Right-aligned in 14 bytes, that puts the
  // label at byte 14 - 6 - 1 = 7.
  iv[7] ^= label;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  // Encrypting zeros in counter mode yields the bare key stream, which is the derived key.
  std::vector<uint8_t> zeros(outLen, 0);
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_ctr(), nullptr, masterKey, iv) == 1 &&
            EVP_EncryptUpdate(c, out, &n, zeros.data(), static_cast<int>(outLen)) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

// Offset of the payload: fixed header, CSRCs and the header extension.
bool rtpHeaderLength(const uint8_t* p, size_t len, size_t& hdr) {
  if (len < 12 || (p[0] >> 6) != 2) return false;
  hdr = 12 + 4 * (p[0] & 0x0f);
  if (p[0] & 0x10) {
    if (len < hdr + 4) return false;
    // The extension length counts 32-bit words after its own 4-byte header. With two CSRCs and a
    // one-word extension, hdr goes from 20 to 28.
    hdr += 4 + 4 * (size_t(p[hdr + 2]) << 8 | p[hdr + 3]);
  }
  // Equality means an empty payload, which is accepted.
  return hdr <= len;
}

}  // namespace

// Defined here, as the destructor is, because the header only forward-declares the key types that
// the unique_ptr members must be able to delete.
SrtpSender::SrtpSender() = default;

SrtpSender::~SrtpSender() {
  // The context holds a pointer into aesKey_, so it goes first. The keys are wiped here because
  // the unique_ptr members free them only after this body; without a key the size is 0.
  if (gcm_) CRYPTO_gcm128_release(gcm_);
  OPENSSL_cleanse(gcmKey_.get(), gcmKey_ ? sizeof *gcmKey_ : 0);
  OPENSSL_cleanse(aesKey_.get(), aesKey_ ? sizeof *aesKey_ : 0);
  if (cipher_) EVP_CIPHER_CTX_free(cipher_);
  if (mac_) EVP_MAC_CTX_free(mac_);
}

bool SrtpSender::init(SrtpProfile profile, const uint8_t* masterKey, const uint8_t* masterSalt, Engine engine) {
  // Stays false until the last step, so protect refuses to run after an init that failed halfway.
  ready_ = false;
  // protect chooses its engine by which of gcmKey_ and gcm_ is set. One left over from an earlier
  // init would win over the new choice and encrypt with the old key.
  if (gcm_) {
    CRYPTO_gcm128_release(gcm_);
    gcm_ = nullptr;
  }
  if (gcmKey_) {
    OPENSSL_cleanse(gcmKey_.get(), sizeof *gcmKey_);
    gcmKey_.reset();
  }
  profile_ = profile;
  size_t saltLen = srtpSaltLength(profile);
  uint8_t key[16], auth[20];
  // GCM fills only 12 of the 14 bytes, so the rest must not keep bytes of an earlier salt.
  memset(salt_, 0, sizeof salt_);
  if (!deriveKey(masterKey, masterSalt, saltLen, 0x00, key, 16) ||
      !deriveKey(masterKey, masterSalt, saltLen, 0x02, salt_, saltLen))
    return false;
  if (!cipher_) cipher_ = EVP_CIPHER_CTX_new();
  if (!cipher_) return false;
  if (profile == SrtpProfile::AeadAes128Gcm) {
    if (engine == Engine::Auto && gcmVaesAvailable()) {
      gcmKey_ = std::make_unique<GcmKey>();
      gcmVaesInit(key, *gcmKey_);
    } else if (engine != Engine::Evp && aesNiAvailable()) {
      if (!aesKey_) aesKey_ = std::make_unique<Aes128Key>();
      aesNiExpandKey(key, *aesKey_);
      // The context keeps the key pointer; aesKey_ lives as long as it.
      gcm_ = CRYPTO_gcm128_new(aesKey_.get(), aesNiEncryptBlock);
    }
    // The EVP context is keyed only when neither faster engine was set up, which is also the only
    // case in which protect uses it for GCM.
    bool ok = gcmKey_ || gcm_ || EVP_EncryptInit_ex(cipher_, EVP_aes_128_gcm(), nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return false;
  } else {
    if (!deriveKey(masterKey, masterSalt, saltLen, 0x01, auth, 20)) return false;
    // The key is set once with no IV. protect later passes only an IV, which keeps the expanded
    // key.
    if (EVP_EncryptInit_ex(cipher_, EVP_aes_128_ctr(), nullptr, key, nullptr) != 1) return false;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    if (mac_) EVP_MAC_CTX_free(mac_);
    mac_ = EVP_MAC_CTX_new(mac);
    // The MAC context holds its own reference to the algorithm.
    EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!mac_ || EVP_MAC_init(mac_, auth, 20, params) != 1) return false;
  }
  // New keys start new streams, so each SSRC counts its rollovers from 0 again.
  for (auto& r : rocs_) r = Roc{};
  ready_ = true;
  return true;
}

// Estimates the rollover counter, the upper 32 bits of the packet index, from the distance to the
// highest sequence number seen for this SSRC. After 65535, sequence 0 is 65535 behind, more than
// 0x8000, so the counter goes from 0 to 1. A resent 65532 then lies more than 0x8000 ahead of 0
// and gets 0 again, with the state untouched. A resend from the same cycle is merely lower and
// gets the current counter.
uint32_t SrtpSender::rocFor(uint32_t ssrc, uint16_t seq) {
  Roc* slot = nullptr;
  for (auto& r : rocs_) {
    if (r.used && r.ssrc == ssrc) {
      slot = &r;
      break;
    }
    // Remembers the first free slot but goes on looking, since a match takes precedence.
    if (!r.used && !slot) slot = &r;
  }
  if (!slot) slot = &rocs_[ssrc % 8];  // more SSRCs than slots: reuse one
  if (!slot->used || slot->ssrc != ssrc) {
    *slot = Roc{ssrc, 0, seq, true};
    return 0;
  }
  // The sequence number wrapped since the last packet of this SSRC.
  if (seq < slot->lastSeq && slot->lastSeq - seq > 0x8000) {
    ++slot->roc;
    slot->lastSeq = seq;
  } else if (seq > slot->lastSeq && seq - slot->lastSeq > 0x8000) {
    // An older packet from before the last wrap.
    return slot->roc ? slot->roc - 1 : 0;
  } else if (seq > slot->lastSeq) {
    slot->lastSeq = seq;
  }
  return slot->roc;
}

bool SrtpSender::protect(uint8_t* p, size_t& len, size_t cap) { return protect(p, len, nullptr, 0, cap); }

bool SrtpSender::protect(uint8_t* p, size_t& len, const uint8_t* ext, size_t extLen, size_t cap) {
  if (!ready_) return false;
  size_t hdr = 0;
  if (!rtpHeaderLength(p, len, hdr)) return false;
  size_t tagLen = srtpRtpOverhead(profile_);
  // Checks room for both parts and the tag before rocFor runs, so a refused packet neither changes
  // the buffer nor moves the rollover state.
  if (cap < len + extLen + tagLen || (extLen > 0 && !ext)) return false;
  uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  uint32_t ssrc = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  uint32_t roc = rocFor(ssrc, seq);
  if (extLen > 0) {
    // Complete the in-place part of the payload to a whole cipher block
    // from the external part, so that the external part starts on a block
    // edge and the cipher takes it in one run (a part block would be done
    // a byte at a time, with an extra block encryption).
    size_t take = std::min(extLen, (16 - (len - hdr) % 16) % 16);
    // With a 12-byte header and len 14, two payload bytes are in place and take is 14. The outer
    // modulo turns 16 into 0 when the payload already ends on a block edge. A shorter external
    // part is used up here.
    memcpy(p + len, ext, take);
    len += take;
    ext += take;
    extLen -= take;
  }
  const size_t inSlot = len;  // payload bytes [hdr, inSlot) are in place, then ext
  const size_t total = len + extLen;
  int n = 0;
  if (profile_ == SrtpProfile::AeadAes128Gcm) {
    // IV = (00 00 || SSRC || ROC || SEQ) xor salt (RFC 7714 8.1).
    uint8_t iv[12] = {0, 0, p[8], p[9], p[10], p[11], uint8_t(roc >> 24), uint8_t(roc >> 16),
                      uint8_t(roc >> 8), uint8_t(roc), p[2], p[3]};
    for (int i = 0; i < 12; ++i) iv[i] ^= salt_[i];
    if (gcmKey_) {
      gcmVaesEncrypt(*gcmKey_, iv, p, hdr, p + hdr, inSlot - hdr, ext, p + inSlot, extLen, p + total);
      len = total + 16;
      return true;
    }
    if (gcm_) {
      // The header is the associated data; the payload is encrypted in place
      // and, for the external part, from where it lies into the packet.
      CRYPTO_gcm128_setiv(gcm_, iv, sizeof iv);
      // GCM takes the associated data before any payload, and setiv has just cleared the state of
      // the previous packet.
      if (CRYPTO_gcm128_aad(gcm_, p, hdr) != 0) return false;
      if (inSlot > hdr && CRYPTO_gcm128_encrypt_ctr32(gcm_, p + hdr, p + hdr, inSlot - hdr, aesNiCtr32) != 0)
        return false;
      if (extLen > 0 && CRYPTO_gcm128_encrypt_ctr32(gcm_, ext, p + inSlot, extLen, aesNiCtr32) != 0) return false;
      CRYPTO_gcm128_tag(gcm_, p + total, 16);
      len = total + 16;
      return true;
    }
    if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1) return false;
    // A null output buffer makes EVP treat the input as associated data.
    if (EVP_EncryptUpdate(cipher_, nullptr, &n, p, static_cast<int>(hdr)) != 1) return false;
    if (inSlot > hdr && EVP_EncryptUpdate(cipher_, p + hdr, &n, p + hdr, static_cast<int>(inSlot - hdr)) != 1)
      return false;
    if (extLen > 0 && EVP_EncryptUpdate(cipher_, p + inSlot, &n, ext, static_cast<int>(extLen)) != 1) return false;
    // The tag can be read only after the final call, which itself writes no bytes in GCM mode.
    if (EVP_EncryptFinal_ex(cipher_, p + total, &n) != 1) return false;
    if (EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, 16, p + total) != 1) return false;
    len = total + 16;
    return true;
  }
  // IV = (salt << 16) xor (SSRC << 64) xor (index << 16) (RFC 3711 4.1.1).
  uint8_t iv[16] = {0};
  // Bytes 14 and 15 stay zero as the block counter. The SSRC falls on bytes 4 to 7, the rollover
  // counter on 8 to 11 and the sequence number on 12 and 13.
  memcpy(iv, salt_, 14);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= p[8 + i];
  iv[8] ^= uint8_t(roc >> 24);
  iv[9] ^= uint8_t(roc >> 16);
  iv[10] ^= uint8_t(roc >> 8);
  iv[11] ^= uint8_t(roc);
  iv[12] ^= p[2];
  iv[13] ^= p[3];
  if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv) != 1) return false;
  if (inSlot > hdr && EVP_EncryptUpdate(cipher_, p + hdr, &n, p + hdr, static_cast<int>(inSlot - hdr)) != 1)
    return false;
  if (extLen > 0 && EVP_EncryptUpdate(cipher_, p + inSlot, &n, ext, static_cast<int>(extLen)) != 1) return false;
  // Tag = HMAC-SHA1(auth key, packet || ROC) truncated to 80 bits.
  uint8_t rocBytes[4] = {uint8_t(roc >> 24), uint8_t(roc >> 16), uint8_t(roc >> 8), uint8_t(roc)};
  uint8_t mac[20];
  size_t macLen = 0;
  // The MAC covers the encrypted payload, so it must follow the encryption. A null key restarts it
  // with the key from init. The rollover counter is authenticated but not sent; the receiver
  // supplies its own estimate.
  if (EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, p, total) != 1 ||
      EVP_MAC_update(mac_, rocBytes, 4) != 1 || EVP_MAC_final(mac_, mac, &macLen, sizeof mac) != 1)
    return false;
  memcpy(p + total, mac, 10);
  len = total + 10;
  return true;
}

namespace {

// srtp_init sets up state for the whole process, so it runs once, and the stored result makes
// later sessions fail too if it failed.
std::once_flag srtpInitOnce;
bool srtpInitOk = false;

}  // namespace

LibSrtpSession::~LibSrtpSession() {
  if (ctx_) srtp_dealloc(ctx_);
}

bool LibSrtpSession::init(SrtpProfile profile, const uint8_t* masterKey, const uint8_t* masterSalt, bool outbound,
                          std::string* error) {
  std::call_once(srtpInitOnce, [] { srtpInitOk = srtp_init() == srtp_err_status_ok; });
  if (!srtpInitOk) {
    if (error) *error = "srtp_init failed";
    return false;
  }
  // Drops the old session first, so a failed init leaves no context and ready() is false.
  if (ctx_) {
    srtp_dealloc(ctx_);
    ctx_ = nullptr;
  }
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  if (profile == SrtpProfile::AeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  // libsrtp expects the salt directly behind the key: 16 + 14 = 30 bytes for counter mode, 16 + 12
  // = 28 for GCM.
  uint8_t key[32] = {0};
  memcpy(key, masterKey, 16);
  memcpy(key + 16, masterSalt, srtpSaltLength(profile));
  // A wildcard policy: the session accepts whichever SSRCs appear in its direction, without
  // listing them beforehand.
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = key;
  policy.window_size = 1024;
  // Without this, libsrtp refuses to protect an RTP packet whose index it has already sent, as a
  // retransmission does.
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  // The keys are derived during this call, so policy.key may point to a local array.
  srtp_err_status_t st = srtp_create(&ctx_, &policy);
  if (st != srtp_err_status_ok) {
    ctx_ = nullptr;
    if (error) *error = "srtp_create failed (" + std::to_string(static_cast<int>(st)) + ")";
    return false;
  }
  return true;
}

bool LibSrtpSession::protectRtp(uint8_t* p, size_t& len, size_t cap) {
  if (!ctx_ || cap < len + 16) return false;
  // libsrtp reads the plain length from this int and writes the protected length back.
  int n = static_cast<int>(len);
  if (srtp_protect(ctx_, p, &n) != srtp_err_status_ok) return false;
  len = static_cast<size_t>(n);
  return true;
}

bool LibSrtpSession::unprotectRtp(uint8_t* p, size_t& len) {
  if (!ctx_) return false;
  int n = static_cast<int>(len);
  if (srtp_unprotect(ctx_, p, &n) != srtp_err_status_ok) return false;
  len = static_cast<size_t>(n);
  return true;
}

bool LibSrtpSession::protectRtcp(uint8_t* p, size_t& len, size_t cap) {
  // The overhead is the 4-byte SRTCP index plus at most a 16-byte tag.
  if (!ctx_ || cap < len + kSrtcpMaxOverhead) return false;
  int n = static_cast<int>(len);
  if (srtp_protect_rtcp(ctx_, p, &n) != srtp_err_status_ok) return false;
  len = static_cast<size_t>(n);
  return true;
}

bool LibSrtpSession::unprotectRtcp(uint8_t* p, size_t& len) {
  if (!ctx_) return false;
  int n = static_cast<int>(len);
  // Failed authentication and replayed packets both end here, with len unchanged.
  if (srtp_unprotect_rtcp(ctx_, p, &n) != srtp_err_status_ok) return false;
  len = static_cast<size_t>(n);
  return true;
}

}  // namespace vxrtc
