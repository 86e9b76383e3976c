// Test helper: an OpenSSL DTLS 1.2 client on memory BIOs, the browser's side
// of DTLS-SRTP, for tests of the server and of whole peer connections.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "relay/webrtc/dtls.h"

namespace vxrtc::testing {

class DtlsClient {
 public:
  // srtpProfiles as OpenSSL names them, e.g. "SRTP_AES128_CM_SHA1_80";
  // ciphers: an OpenSSL cipher list, empty for the default.
  DtlsClient(std::shared_ptr<Certificate> cert, const std::string& srtpProfiles, const std::string& ciphers = "")
      : cert_(std::move(cert)) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    if (!ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, ciphers.c_str());
    SSL_CTX_use_certificate(ctx_, cert_->x509());
    SSL_CTX_use_PrivateKey(ctx_, cert_->key());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_tlsext_use_srtp(ctx_, srtpProfiles.c_str());
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  ~DtlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // Runs the handshake as far as it goes; returns what to send (one datagram).
  std::vector<uint8_t> step() {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) done_ = true;
    else if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) failed_ = true;
    ERR_clear_error();
    return drain();
  }
  std::vector<uint8_t> feed(const uint8_t* d, size_t n) {
    BIO_write(rbio_, d, static_cast<int>(n));
    return step();
  }
  std::vector<uint8_t> drain() {
    std::vector<uint8_t> out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  // Reads pending records (alerts) after the handshake.
  void readAll() {
    char buf[2048];
    while (SSL_read(ssl_, buf, sizeof buf) > 0) {
    }
    ERR_clear_error();
  }
  // One application data record; returns the datagram.
  std::vector<uint8_t> write(const std::string& text) {
    SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
    ERR_clear_error();
    return drain();
  }
  // Retransmits the last flight once its timer ran out (waits for it).
  std::vector<uint8_t> retransmit() {
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_, &tv) == 1)
      std::this_thread::sleep_for(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec + 20000));
    DTLSv1_handle_timeout(ssl_);
    ERR_clear_error();
    return drain();
  }
  const char* cipher() const { return SSL_get_cipher_name(ssl_); }
  std::vector<uint8_t> shutdown() {
    SSL_shutdown(ssl_);
    return drain();
  }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  int alertReceived() const { return SSL_get_shutdown(ssl_); }

  // SRTP keys: client write key/salt and server write key/salt.
  bool keys(SrtpProfile& profile, std::vector<uint8_t>& clientKey, std::vector<uint8_t>& clientSalt,
            std::vector<uint8_t>& serverKey, std::vector<uint8_t>& serverSalt) {
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    if (!p) return false;
    profile = p->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
    size_t kl = 16, sl = srtpSaltLength(profile);
    std::vector<uint8_t> m(2 * (kl + sl));
    static const char label[] = "EXTRACTOR-dtls_srtp";
    if (SSL_export_keying_material(ssl_, m.data(), m.size(), label, sizeof label - 1, nullptr, 0, 0) != 1) return false;
    clientKey.assign(m.begin(), m.begin() + kl);
    serverKey.assign(m.begin() + kl, m.begin() + 2 * kl);
    clientSalt.assign(m.begin() + 2 * kl, m.begin() + 2 * kl + sl);
    serverSalt.assign(m.begin() + 2 * kl + sl, m.end());
    return true;
  }

 private:
  std::shared_ptr<Certificate> cert_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool done_ = false, failed_ = false;
};

}  // namespace vxrtc::testing
