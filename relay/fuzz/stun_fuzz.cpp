// Fuzz target for the STUN parser with the MESSAGE-INTEGRITY and FINGERPRINT
// checks. A message that parses is built again from what was read (with
// integrity and fingerprint when it had them); that must parse to the same
// attributes and pass both checks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/stun.h"

namespace {

// abort() makes libFuzzer report a crash and keep the input; the line on stderr tells which check
// broke.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "stun_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace stun = vxnet::stun;
  auto m = vxnet::stun::parse(data, size);
  if (!m) return 0;
  const std::string key = "fuzzpasswordfuzzpassword";
  // The result is dropped on purpose. A MAC that does not match this key is ordinary fuzz input,
  // so the call just runs the check over the input's bytes.
  vxnet::stun::checkIntegrity(data, size, *m, key);

  // The transaction id is carried over because the XOR address attributes are masked with it for
  // IPv6, and because it is compared below.
  vxnet::stun::Builder b(m->type, m->transactionId);
  if (m->username) b.username(*m->username);
  if (m->priority) b.priority(*m->priority);
  if (m->useCandidate) b.useCandidate();
  if (m->iceControlling) b.iceControlling(*m->iceControlling);
  if (m->iceControlled) b.iceControlled(*m->iceControlled);
  if (m->xorMappedAddress) b.xorMappedAddress(*m->xorMappedAddress);
  if (m->errorCode) b.errorCode(*m->errorCode, "");
  if (m->xorRelayedAddress) b.xorAddress(vxnet::stun::kAttrXorRelayedAddress, *m->xorRelayedAddress);
  if (m->xorPeerAddress) b.xorAddress(vxnet::stun::kAttrXorPeerAddress, *m->xorPeerAddress);
  if (m->realm) b.realm(*m->realm);
  if (m->nonce) b.nonce(*m->nonce);
  if (m->lifetime) b.lifetime(*m->lifetime);
  if (m->channelNumber) b.channelNumber(*m->channelNumber);
  // The parser reports the payload as an offset into the buffer it read, so the bytes must come
  // from the input.
  if (m->dataOffset) b.data(data + *m->dataOffset, m->dataSize);
  // A null key leaves out the integrity attribute, so the new message carries one exactly when the
  // input did.
  auto again = b.finish(m->integrityOffset ? &key : nullptr, m->hasFingerprint);
  auto n = vxnet::stun::parse(again.data(), again.size());
  if (!n) fail("the message built again does not parse");
  if (n->type != m->type || n->transactionId != m->transactionId) fail("type or transaction differs");
  // For the payload, size and presence are compared but not the offset: the builder is called in a
  // fixed order, so attributes can land at other positions than in the input.
  if (n->username != m->username || n->priority != m->priority || n->useCandidate != m->useCandidate ||
      n->iceControlling != m->iceControlling || n->iceControlled != m->iceControlled || n->errorCode != m->errorCode ||
      n->xorRelayedAddress != m->xorRelayedAddress || n->xorPeerAddress != m->xorPeerAddress || n->realm != m->realm ||
      n->nonce != m->nonce || n->lifetime != m->lifetime || n->channelNumber != m->channelNumber ||
      n->dataSize != m->dataSize || n->dataOffset.has_value() != m->dataOffset.has_value())
    fail("an attribute differs");
  if (n->xorMappedAddress.has_value() != m->xorMappedAddress.has_value() ||
      (n->xorMappedAddress && *n->xorMappedAddress != *m->xorMappedAddress))
    fail("XOR-MAPPED-ADDRESS differs");
  if (n->integrityOffset.has_value() != m->integrityOffset.has_value()) fail("MESSAGE-INTEGRITY lost");
  // Unlike the check on the input, this one has to pass, since finish() was given the same key.
  if (n->integrityOffset && !vxnet::stun::checkIntegrity(again.data(), again.size(), *n, key))
    fail("MESSAGE-INTEGRITY of the message built again fails");
  // A wrong fingerprint in the input is tolerated, as just its presence is copied; the one
  // computed for the new message has to verify.
  if (n->hasFingerprint != m->hasFingerprint || (n->hasFingerprint && !n->fingerprintOk))
    fail("FINGERPRINT of the message built again fails");
  return 0;
}
