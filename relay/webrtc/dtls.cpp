#include "relay/webrtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string.h>

#include <cstdio>
#include <mutex>

#include "relay/webrtc/log.h"

namespace vxrtc {

std::string opensslError() {
  unsigned long e = ERR_get_error();
  std::string out;
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out.empty() ? "unknown error" : out;
}

namespace {

int sslIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

int acceptAnyChain(int, X509_STORE_CTX*) { return 1; }

constexpr size_t kRecordHeader = 13;               // type, version, epoch, sequence number, length
constexpr size_t kMaxRecordBody = 16384 + 2048;    // DTLSCiphertext.length at most 2^14 + 2048

// The shortest body a record protected by the cipher can have: explicit
// nonce and tag (GCM), the tag (ChaCha20-Poly1305), or IV and the blocks
// that hold at least the MAC and one padding byte (CBC, with the MAC
// inside or after them). 0 when no cipher is chosen yet.
size_t minProtectedBody(const SSL_CIPHER* cipher) {
  if (!cipher) return 0;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
      return EVP_GCM_TLS_EXPLICIT_IV_LEN + EVP_GCM_TLS_TAG_LEN;
    case NID_chacha20_poly1305:
      return EVP_CHACHAPOLY_TLS_TAG_LEN;
    case NID_aes_128_cbc:
    case NID_aes_256_cbc: {
      const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
      size_t mac = md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
      return 16 + (mac + 1 + 15) / 16 * 16;
    }
    default:
      return 0;
  }
}

// The peer's certificate is self-signed; what counts is that its digest
// equals a fingerprint from the offer.
int verifyFingerprint(X509_STORE_CTX* store, void*) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = ssl ? static_cast<DtlsServer*>(SSL_get_ex_data(ssl, sslIndex())) : nullptr;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!self || !cert) return 0;
  if (self->checkPeerCertificate(cert)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

}  // namespace

// The write side of the DTLS connection: each BIO_write is one datagram.
struct DtlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnix-dgram");
      BIO_meth_set_write(b, write);
      BIO_meth_set_ctrl(b, ctrl);
      BIO_meth_set_create(b, [](BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
      });
      BIO_meth_set_destroy(b, [](BIO*) { return 1; });
      return b;
    }();
    return m;
  }
  static int write(BIO* b, const char* data, int len) {
    auto* self = static_cast<DtlsServer*>(BIO_get_data(b));
    if (len <= 0) return 0;
    if (self && self->pending_) self->pending_->emplace_back(data, data + len);
    return len;
  }
  static long ctrl(BIO* b, int cmd, long num, void*) {
    auto* self = static_cast<DtlsServer*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return self ? static_cast<long>(self->mtu_) : 1200;
      case BIO_CTRL_WPENDING:
      case BIO_CTRL_PENDING:
        return 0;
      default:
        return 0;
    }
  }
};

Certificate::~Certificate() {
  if (ctx_) SSL_CTX_free(ctx_);
  if (x509_) X509_free(x509_);
  if (key_) EVP_PKEY_free(key_);
}

std::shared_ptr<Certificate> Certificate::generate(const std::string& commonName, std::string* error) {
  std::shared_ptr<Certificate> c(new Certificate());
  auto fail = [&](const char* what) -> std::shared_ptr<Certificate> {
    if (error) *error = std::string(what) + ": " + opensslError();
    return nullptr;
  };
  c->key_ = EVP_EC_gen("P-256");
  if (!c->key_) return fail("key generation");
  c->x509_ = X509_new();
  if (!c->x509_) return fail("X509_new");
  X509_set_version(c->x509_, 2);
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->x509_));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c->x509_), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(c->x509_), 365L * 86400L);
  X509_NAME* name = X509_get_subject_name(c->x509_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(c->x509_, name);
  X509_set_pubkey(c->x509_, c->key_);
  if (X509_sign(c->x509_, c->key_, EVP_sha256()) <= 0) return fail("X509_sign");
  unsigned char* der = nullptr;
  int derLen = i2d_X509(c->x509_, &der);
  if (derLen <= 0) return fail("i2d_X509");
  c->fingerprint_ = Fingerprint{"sha-256", fingerprintOf("sha-256", der, static_cast<size_t>(derLen))};
  OPENSSL_free(der);

  c->ctx_ = SSL_CTX_new(DTLS_method());
  if (!c->ctx_) return fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(c->ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c->ctx_, DTLS1_2_VERSION);
  // No encrypt-then-MAC: with it OpenSSL's DTLS takes a record with a
  // wrong MAC, which anyone can send, for a fatal error; without it such a
  // record is discarded, as DTLS wants. (Browsers offer GCM and
  // ChaCha20-Poly1305 first; CBC is a fallback, and BoringSSL has no
  // encrypt-then-MAC at all.)
  SSL_CTX_set_options(c->ctx_,
                      SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_ENCRYPT_THEN_MAC);
  SSL_CTX_set_read_ahead(c->ctx_, 1);
  if (SSL_CTX_use_certificate(c->ctx_, c->x509_) != 1 || SSL_CTX_use_PrivateKey(c->ctx_, c->key_) != 1 ||
      SSL_CTX_check_private_key(c->ctx_) != 1)
    return fail("certificate setup");
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyChain);
  SSL_CTX_set_cert_verify_callback(c->ctx_, verifyFingerprint, nullptr);
  SSL_CTX_set1_groups_list(c->ctx_, "P-256:X25519");
  if (SSL_CTX_set_cipher_list(c->ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA") != 1)
    return fail("cipher list");
  // Server preference order: GCM first whenever the client offers it.
  if (SSL_CTX_set_tlsext_use_srtp(c->ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0)
    return fail("use_srtp");
  return c;
}

std::shared_ptr<Certificate> Certificate::processCertificate(std::string* error) {
  static std::mutex m;
  static std::shared_ptr<Certificate> cert;
  static std::string lastError;
  std::lock_guard<std::mutex> lock(m);
  if (!cert) {
    cert = generate("varnix", &lastError);
    if (!cert) logf(LogLevel::Error, "DTLS certificate could not be made: %s", lastError.c_str());
  }
  if (!cert && error) *error = lastError;
  return cert;
}

DtlsServer::DtlsServer(std::shared_ptr<Certificate> cert, std::vector<Fingerprint> peerFingerprints, size_t mtu)
    : cert_(std::move(cert)), peerFingerprints_(std::move(peerFingerprints)), mtu_(mtu) {}

DtlsServer::~DtlsServer() {
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
}

bool DtlsServer::init(std::string* error) {
  if (!cert_ || !cert_->serverContext()) {
    if (error) *error = "no certificate";
    return false;
  }
  ssl_ = SSL_new(cert_->serverContext());
  if (!ssl_) {
    if (error) *error = opensslError();
    return false;
  }
  SSL_set_ex_data(ssl_, sslIndex(), this);
  rbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  wbio_ = BIO_new(DtlsBio::method());
  BIO_set_data(wbio_, this);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_accept_state(ssl_);
  SSL_set_mtu(ssl_, static_cast<long>(mtu_));
  DTLS_set_link_mtu(ssl_, static_cast<long>(mtu_));
  return true;
}

bool DtlsServer::checkPeerCertificate(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return false;
  bool ok = false;
  for (const auto& fp : peerFingerprints_) {
    std::string got = fingerprintOf(fp.algorithm, der, static_cast<size_t>(len));
    if (!got.empty() && got.size() == fp.value.size() &&
        CRYPTO_memcmp(got.data(), fp.value.data(), got.size()) == 0) {
      ok = true;
      break;
    }
  }
  OPENSSL_free(der);
  if (!ok) failure_ = "peer certificate does not match the offer's fingerprint";
  return ok;
}

void DtlsServer::fail(const std::string& why) {
  if (state_ == State::Failed || state_ == State::Closed) return;
  state_ = State::Failed;
  if (failure_.empty()) failure_ = why;
}

void DtlsServer::discard(std::string why) {
  ++discarded_;
  lastDiscard_ = std::move(why);
}

void DtlsServer::drive(DatagramList& out) {
  pending_ = &out;
  // SSL_get_error reads the thread's error queue: it must hold nothing of
  // earlier calls.
  ERR_clear_error();
  if (state_ == State::Handshaking) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      if (!exportKeys()) {
        fail("no SRTP profile negotiated");
      } else {
        state_ = State::Connected;
      }
    } else {
      int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) fail("DTLS handshake failed: " + opensslError());
    }
  }
  if (state_ == State::Connected) {
    // Application data is not used; reading processes alerts.
    uint8_t buf[2048];
    for (;;) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) continue;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        state_ = State::Closed;
        failure_ = "peer closed DTLS";
      } else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        // OpenSSL leaves the handshake state after a fatal error (a fatal
        // alert of the peer among them): then nothing more can be read.
        // Otherwise the record is gone and the connection stands.
        std::string why = opensslError();
        if (SSL_is_init_finished(ssl_) && !(SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN))
          discard("refused by OpenSSL: " + why);
        else
          fail("DTLS read failed: " + why);
      }
      break;
    }
  }
  ERR_clear_error();
  pending_ = nullptr;
}

void DtlsServer::handleDatagram(const uint8_t* data, size_t size, DatagramList& out) {
  if (!ssl_ || state_ == State::Failed || state_ == State::Closed) return;
  // Epoch 0 is plaintext; every later one is protected by the negotiated
  // cipher (the pending one while the handshake runs).
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (!cipher) cipher = SSL_get_pending_cipher(ssl_);
  size_t minBody = minProtectedBody(cipher);
  // OpenSSL's record layer takes only DTLS versions (major byte 0xfe) and,
  // once the version is agreed, nothing but alerts of another version.
  const unsigned agreed = state_ == State::Connected ? static_cast<unsigned>(SSL_version(ssl_)) : 0;
  auto versionFits = [agreed](unsigned version, uint8_t type) {
    if ((version >> 8) != 0xfe) return false;
    return agreed == 0 || type == 21 || version == agreed;
  };
  auto hexVersion = [](unsigned version) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", version);
    return std::string(text);
  };
  bool any = false;
  for (size_t at = 0; at < size;) {
    const uint8_t* r = data + at;
    if (size - at < kRecordHeader) {
      discard("truncated record header");
      break;
    }
    uint8_t type = r[0];
    unsigned version = r[1] << 8 | r[2];
    unsigned epoch = r[3] << 8 | r[4];
    size_t length = static_cast<size_t>(r[11] << 8 | r[12]);
    if (length > size - at - kRecordHeader) {
      discard("record length " + std::to_string(length) + " beyond the end of the datagram");
      break;  // the next header cannot be found
    }
    at += kRecordHeader + length;
    if (type < 20 || type > 23) {
      discard("content type " + std::to_string(type));
    } else if (!versionFits(version, type)) {
      // OpenSSL drops only the header of such a record and reads its body as
      // the next record, so a forged record could hide inside one.
      discard("record version " + hexVersion(version));
    } else if (length > kMaxRecordBody) {
      discard("record length " + std::to_string(length) + " above the maximum");
    } else if (epoch != 0 && length < minBody) {
      discard("record of epoch " + std::to_string(epoch) + " with length " + std::to_string(length) +
              ", below the cipher's minimum " + std::to_string(minBody));
    } else {
      BIO_write(rbio_, r, static_cast<int>(kRecordHeader + length));
      any = true;
    }
  }
  if (any) drive(out);
  // Whatever the handshake did not consume belongs to no later datagram.
  (void)BIO_reset(rbio_);
}

long DtlsServer::timeoutMs() const {
  if (!ssl_ || state_ != State::Handshaking) return -1;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return -1;
  return tv.tv_sec * 1000L + tv.tv_usec / 1000L;
}

void DtlsServer::handleTimeout(DatagramList& out) {
  if (!ssl_ || state_ != State::Handshaking) return;
  pending_ = &out;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) fail("DTLS retransmission limit reached");
  ERR_clear_error();
  pending_ = nullptr;
}

void DtlsServer::close(DatagramList& out) {
  if (!ssl_ || state_ != State::Connected) {
    if (state_ == State::Handshaking) state_ = State::Closed;
    return;
  }
  pending_ = &out;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  pending_ = nullptr;
  state_ = State::Closed;
}

bool DtlsServer::exportKeys() {
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  if (!p) return false;
  if (p->id == SRTP_AEAD_AES_128_GCM)
    profile_ = SrtpProfile::AeadAes128Gcm;
  else if (p->id == SRTP_AES128_CM_SHA1_80)
    profile_ = SrtpProfile::Aes128CmSha1_80;
  else
    return false;
  size_t kl = srtpKeyLength(profile_), sl = srtpSaltLength(profile_);
  std::vector<uint8_t> m(2 * (kl + sl));
  static const char label[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, m.data(), m.size(), label, sizeof label - 1, nullptr, 0, 0) != 1) return false;
  // client key | server key | client salt | server salt; we are the server.
  remoteKey_.assign(m.begin(), m.begin() + kl);
  localKey_.assign(m.begin() + kl, m.begin() + 2 * kl);
  remoteSalt_.assign(m.begin() + 2 * kl, m.begin() + 2 * kl + sl);
  localSalt_.assign(m.begin() + 2 * kl + sl, m.end());
  OPENSSL_cleanse(m.data(), m.size());
  return true;
}

}  // namespace vxrtc
