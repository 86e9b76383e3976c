// The STUN/TURN client against a small server in the test: what it sends,
// which answers it takes and which it ignores, and its timers.
#include "relay/webrtc/turnclient.h"

#include <gtest/gtest.h>

namespace vxrtc {
namespace {

using Clock = IceServerClient::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so it is meant for valid literal addresses only.
vxnet::SockAddr addr(const char* ip, uint16_t port) { return *vxnet::SockAddr::parse(ip, port); }

// The credentials are set on the parsed server, as the URL does not carry them; a test can pass
// wrong ones to provoke a refusal.
IceServer turnServer(const char* user, const char* pass) {
  std::string err;
  auto s = IceServer::parse("turn:192.0.2.50:3478", &err);
  s->username = user;
  s->password = pass;
  return *s;
}

// The server's side: parses what the client sent and answers.
struct Server {
  // The long-term key is derived from user, realm and password, so a client with the same user and
  // password arrives at the same key once the challenge has told it the realm.
  std::string realm = "varnix.test", nonce = "n0nce-1", user = "viewer", pass = "secret";

  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; unreadable input yields an empty message instead.
  static vxnet::stun::Message read(const std::vector<uint8_t>& d) {
    auto m = vxnet::stun::parse(d.data(), d.size());
    EXPECT_TRUE(m);
    return m ? *m : vxnet::stun::Message{};
  }
  std::string key() const { return vxnet::stun::longTermKey(user, realm, pass); }
  // Goes out without integrity, since at this point the client has no key to check it with.
  // Setting the error class bits on the request's type gives the answer the same method.
  std::vector<uint8_t> challenge(const vxnet::stun::Message& req, int code = 401) const {
    return vxnet::stun::Builder(req.type | vxnet::stun::kClassError, req.transactionId)
        .errorCode(code, "Unauthorized")
        .realm(realm)
        .nonce(nonce)
        .finish(nullptr);
  }
  // The key is a parameter so that a test can sign with a wrong one. Only the transaction id is
  // taken from the request, which lets a changed copy of it stand for an answer to some other
  // request.
  std::vector<uint8_t> allocated(const vxnet::stun::Message& req, const std::string& withKey) const {
    return vxnet::stun::Builder(vxnet::stun::kAllocate | vxnet::stun::kClassSuccess, req.transactionId)
        .xorAddress(vxnet::stun::kAttrXorRelayedAddress, addr("192.0.2.50", 49152))
        .xorMappedAddress(addr("198.51.100.9", 8189))
        .lifetime(600)
        .finish(&withKey);
  }
  // Signed with the server's own key, as the client ignores an unsigned success to an
  // authenticated request. It carries no attributes, which is enough for Refresh, CreatePermission
  // and ChannelBind.
  std::vector<uint8_t> success(const vxnet::stun::Message& req) const {
    std::string k = key();
    return vxnet::stun::Builder(req.type | vxnet::stun::kClassSuccess, req.transactionId).finish(&k);
  }
};

// Starts the client and answers its first Allocate with the challenge;
// `out` then holds the authenticated retry (if the client made one).
void startAndChallenge(IceServerClient& c, const Server& srv, Clock::time_point now, IceServerClient::Outbox& out) {
  // The client only appends to the outbox, so a leftover from an earlier exchange would be read as
  // out[0] below.
  out.clear();
  c.start(now, out);
  auto ch = srv.challenge(Server::read(out[0]));
  out.clear();
  c.handle(ch.data(), ch.size(), now, out);
}

// Runs the client to an allocation.
void allocate(IceServerClient& c, const Server& srv, Clock::time_point now) {
  IceServerClient::Outbox out;
  startAndChallenge(c, srv, now, out);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_EQ(out.size(), 1u);
  auto second = Server::read(out[0]);
  out.clear();
  auto ok = srv.allocated(second, srv.key());
  c.handle(ok.data(), ok.size(), now, out);
  ASSERT_EQ(c.state(), IceServerClient::State::Ready);
}

// Walks through the whole exchange: a bare Allocate, the challenge, the authenticated retry, three
// answers that must not count, then the real one and the first refresh.
TEST(TurnClient, AllocatesWithTheNonceOfTheChallengeAndTakesOnlyAnAuthenticAnswer) {
  Server srv;
  IceServerClient c(turnServer("viewer", "secret"), addr("192.0.2.50", 3478));
  auto now = Clock::now();
  IceServerClient::Outbox out;
  c.start(now, out);
  ASSERT_EQ(out.size(), 1u);
  auto first = Server::read(out[0]);
  EXPECT_EQ(first.type, vxnet::stun::kAllocate);
  EXPECT_FALSE(first.username);  // no credentials before the challenge
  EXPECT_FALSE(first.integrityOffset);
  out.clear();
  auto ch = srv.challenge(first);
  EXPECT_EQ(c.handle(ch.data(), ch.size(), now, out).kind, IceServerClient::Inbound::Kind::Consumed);
  ASSERT_EQ(out.size(), 1u);
  auto second = Server::read(out[0]);
  EXPECT_EQ(second.type, vxnet::stun::kAllocate);
  EXPECT_EQ(second.username, "viewer");
  EXPECT_EQ(second.realm, srv.realm);
  EXPECT_EQ(second.nonce, srv.nonce);
  EXPECT_TRUE(second.fingerprintOk);
  // The server computes the key on its own side, so this passes only if the client used the realm
  // of the challenge and the right password.
  EXPECT_TRUE(vxnet::stun::checkIntegrity(out[0].data(), out[0].size(), second, srv.key()));
  // The password is nowhere in the request.
  std::string wire(out[0].begin(), out[0].end());
  EXPECT_EQ(wire.find("secret"), std::string::npos);
  out.clear();

  // Answers that do not count: another transaction, a forged integrity,
  // the answer to the first (already answered) request.
  auto otherTx = second;
  otherTx.transactionId[0] ^= 1;
  // Right transaction, wrong key: only the integrity check can reject this one.
  auto forged = srv.allocated(second, vxnet::stun::longTermKey("viewer", srv.realm, "guess"));
  // The key is right here, but the first transaction was erased when its challenge came in, so the
  // id is no longer pending.
  auto late = srv.allocated(first, srv.key());
  for (const auto* bad : {&forged, &late}) {
    EXPECT_EQ(c.handle(bad->data(), bad->size(), now, out).kind, IceServerClient::Inbound::Kind::Ignored);
    EXPECT_EQ(c.state(), IceServerClient::State::Gathering);
  }
  auto wrongTx = srv.allocated(otherTx, srv.key());
  EXPECT_EQ(c.handle(wrongTx.data(), wrongTx.size(), now, out).kind, IceServerClient::Inbound::Kind::Ignored);

  // Taken even after the forged answer to the same transaction, which shows that a rejected answer
  // does not use the transaction up.
  auto ok = srv.allocated(second, srv.key());
  EXPECT_EQ(c.handle(ok.data(), ok.size(), now, out).kind, IceServerClient::Inbound::Kind::Consumed);
  EXPECT_EQ(c.state(), IceServerClient::State::Ready);
  EXPECT_EQ(c.relayedAddress(), addr("192.0.2.50", 49152));
  EXPECT_EQ(c.mappedAddress(), addr("198.51.100.9", 8189));
  EXPECT_TRUE(out.empty());

  // Refreshed before the 600 s run out, authenticated.
  c.tick(now + seconds(500), out);
  EXPECT_TRUE(out.empty());
  // A lifetime of 600 s puts the refresh at 600 - 60 = 540 s, so 500 s is still quiet and 541 s
  // sends one request.
  c.tick(now + seconds(541), out);
  ASSERT_EQ(out.size(), 1u);
  auto refresh = Server::read(out[0]);
  EXPECT_EQ(refresh.type, vxnet::stun::kRefresh);
  EXPECT_TRUE(vxnet::stun::checkIntegrity(out[0].data(), out[0].size(), refresh, srv.key()));
}

// Covers both ways to fail: a server that refuses the credentials or finds none, and a server that
// never answers.
TEST(TurnClient, RefusedOrSilentServersFail) {
  Server srv;
  auto now = Clock::now();
  struct Case {
    const char* name;
    const char* user;
    const char* pass;
    const char* failure;
  } cases[] = {
      {"wrong password: a second 401", "viewer", "wrong", "credentials refused (401)"},
      {"no credentials configured", "", "", "the server wants credentials, none are configured"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IceServerClient c(turnServer(k.user, k.pass), addr("192.0.2.50", 3478));
    IceServerClient::Outbox out;
    startAndChallenge(c, srv, now, out);
    // With credentials the client has sent an authenticated Allocate, and a second 401 to it is
    // final. Without them it has already failed at the first challenge, leaving nothing to answer.
    if (!out.empty()) {
      auto again = srv.challenge(Server::read(out[0]));
      out.clear();
      c.handle(again.data(), again.size(), now, out);
    }
    EXPECT_EQ(c.state(), IceServerClient::State::Failed);
    EXPECT_EQ(c.failure(), k.failure);
  }

  // Silence: five sends of the same request (250 ms, then doubled, the
  // last waited for 4 s), then failure.
  std::string err;
  IceServerClient c(*IceServer::parse("stun:192.0.2.60", &err), addr("192.0.2.60", 3478));
  IceServerClient::Outbox out;
  c.start(now, out);
  std::vector<int> sendsAt;
  // Steps of 10 ms hit each deadline exactly, and 9000 ms lies beyond the final one at 3750 + 4000
  // = 7750 ms.
  for (int ms = 0; ms <= 9000; ms += 10) {
    size_t before = out.size();
    c.tick(now + milliseconds(ms), out);
    if (out.size() > before) sendsAt.push_back(ms);
  }
  // The send made by start() came before the loop and is not in this list, so four entries make
  // five sends. The gaps between them are 500, 1000 and 2000 ms.
  EXPECT_EQ(sendsAt, (std::vector<int>{250, 750, 1750, 3750}));
  // Retransmissions repeat the stored bytes, transaction id included, instead of building a new
  // request.
  for (const auto& d : out) EXPECT_EQ(d, out[0]);
  EXPECT_EQ(c.state(), IceServerClient::State::Failed);
  EXPECT_EQ(c.failure(), "no answer from the server");
}

// Two clients: the first gets its allocation right after the deletion, the second meets a server
// that keeps reporting the mismatch until the client gives up.
TEST(TurnClient, AnAllocationLeftFromAnEarlierProcessIsDeletedFirst) {
  // The relay was killed and started again on the same port: the server
  // still holds the old allocation of this 5-tuple (437).
  Server srv;
  IceServerClient c(turnServer("viewer", "secret"), addr("192.0.2.50", 3478));
  auto now = Clock::now();
  IceServerClient::Outbox out;
  startAndChallenge(c, srv, now, out);
  auto second = Server::read(out[0]);
  out.clear();
  std::string key = srv.key();
  // Answers the authenticated Allocate, so the client already holds a nonce and key and can sign
  // the deletion without another challenge.
  auto mismatch = vxnet::stun::Builder(vxnet::stun::kAllocate | vxnet::stun::kClassError, second.transactionId)
                      .errorCode(437, "Allocation Mismatch")
                      .finish(&key);
  c.handle(mismatch.data(), mismatch.size(), now, out);
  ASSERT_EQ(out.size(), 1u);
  auto clear = Server::read(out[0]);
  EXPECT_EQ(clear.type, vxnet::stun::kRefresh);
  EXPECT_EQ(clear.lifetime, 0u);
  EXPECT_TRUE(vxnet::stun::checkIntegrity(out[0].data(), out[0].size(), clear, key));
  auto cleared = srv.success(clear);
  out.clear();
  c.handle(cleared.data(), cleared.size(), now, out);
  // The new Allocate leaves in the same call that takes the answer to the deletion; no tick is
  // needed.
  ASSERT_EQ(out.size(), 1u);
  auto again = Server::read(out[0]);
  EXPECT_EQ(again.type, vxnet::stun::kAllocate);
  auto ok = srv.allocated(again, key);
  c.handle(ok.data(), ok.size(), now, out);
  EXPECT_EQ(c.state(), IceServerClient::State::Ready);
  // The server may keep the deleted allocation a little longer (its own
  // timer): Allocate again every 500 ms, four times, then give up.
  IceServerClient d(turnServer("viewer", "secret"), addr("192.0.2.50", 3478));
  startAndChallenge(d, srv, now, out);
  auto t = now;
  int allocates = 0;
  // The limit of 10 ends the loop should the client never give up; the count below would then be
  // wrong and fail the test.
  while (d.state() == IceServerClient::State::Gathering && allocates < 10) {
    // An empty outbox means that the client is waiting to allocate again. Each step is as long as
    // that wait, so the next tick sends the request.
    if (out.empty()) {
      t += std::chrono::milliseconds(500);
      d.tick(t, out);
      continue;
    }
    auto req = Server::read(out[0]);
    out.clear();
    allocates += req.type == vxnet::stun::kAllocate;
    // Every deletion succeeds and every Allocate is refused with 437, which drives the client
    // through all its retries.
    auto answer = req.type == vxnet::stun::kRefresh
                      ? srv.success(req)
                      : vxnet::stun::Builder(vxnet::stun::kAllocate | vxnet::stun::kClassError, req.transactionId)
                            .errorCode(437, "Allocation Mismatch")
                            .finish(&key);
    d.handle(answer.data(), answer.size(), t, out);
  }
  // Counting starts at the authenticated retry, because startAndChallenge() has already answered
  // the bare Allocate before it.
  EXPECT_EQ(allocates, 6);  // the first, the one after deleting, four more
  EXPECT_EQ(d.state(), IceServerClient::State::Failed);
  EXPECT_EQ(d.failure(), "Allocate refused (437)");
}

TEST(TurnClient, StunBindingLearnsTheMappedAddress) {
  std::string err;
  IceServerClient c(*IceServer::parse("stun:192.0.2.60:3478", &err), addr("192.0.2.60", 3478));
  auto now = Clock::now();
  IceServerClient::Outbox out;
  c.start(now, out);
  auto req = Server::read(out[0]);
  EXPECT_EQ(req.type, vxnet::stun::kBindingRequest);
  // A Binding request is never authenticated, so the answer needs no integrity, only the matching
  // transaction id.
  auto resp = vxnet::stun::Builder(vxnet::stun::kBindingSuccess, req.transactionId).xorMappedAddress(addr("203.0.113.4", 40000));
  auto bytes = resp.finish(nullptr);
  auto broken = bytes;
  broken[broken.size() - 1] ^= 1;  // FINGERPRINT wrong
  // The damaged copy is dropped before the transaction lookup, so the intact one right after it
  // still finds its request pending.
  EXPECT_EQ(c.handle(broken.data(), broken.size(), now, out).kind, IceServerClient::Inbound::Kind::Ignored);
  EXPECT_EQ(c.handle(bytes.data(), bytes.size(), now, out).kind, IceServerClient::Inbound::Kind::Consumed);
  EXPECT_EQ(c.state(), IceServerClient::State::Ready);
  EXPECT_EQ(c.mappedAddress(), addr("203.0.113.4", 40000));
  // Asked again to keep the NAT's mapping.
  out.clear();
  // One second past the 20 s refresh interval, counted from the answer.
  c.tick(now + seconds(21), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Server::read(out[0]).type, vxnet::stun::kBindingRequest);
}

// Follows one peer from addPeer() to release, with a second address that is never added as the
// counterexample.
TEST(TurnClient, PeersGetAPermissionAndAChannelAndOnlyTheirDataComesIn) {
  Server srv;
  IceServerClient c(turnServer("viewer", "secret"), addr("192.0.2.50", 3478));
  auto now = Clock::now();
  allocate(c, srv, now);
  auto viewer = addr("203.0.113.20", 50000), stranger = addr("203.0.113.21", 50000);
  IceServerClient::Outbox out;
  ASSERT_TRUE(c.addPeer(viewer, now, out));
  // The permission is requested first, then the channel, both in the same call and without waiting
  // for an answer.
  ASSERT_EQ(out.size(), 2u);
  auto perm = Server::read(out[0]), bind = Server::read(out[1]);
  EXPECT_EQ(perm.type, vxnet::stun::kCreatePermission);
  EXPECT_EQ(perm.xorPeerAddress, viewer);
  EXPECT_EQ(bind.type, vxnet::stun::kChannelBind);
  EXPECT_EQ(bind.xorPeerAddress, viewer);
  ASSERT_TRUE(bind.channelNumber);
  uint16_t channel = *bind.channelNumber;
  EXPECT_GE(channel, vxnet::stun::kChannelFirst);

  const uint8_t payload[] = {0x16, 0xfe, 0xfd, 1, 2, 3};
  // Before the channel is bound: a Send indication.
  auto sendInd = c.wrap(viewer, payload, sizeof payload);
  auto si = Server::read(sendInd);
  EXPECT_EQ(si.type, vxnet::stun::kSend | vxnet::stun::kClassIndication);
  EXPECT_EQ(si.xorPeerAddress, viewer);
  ASSERT_TRUE(si.dataOffset);
  EXPECT_EQ(std::vector<uint8_t>(sendInd.begin() + *si.dataOffset, sendInd.begin() + *si.dataOffset + si.dataSize),
            std::vector<uint8_t>(payload, payload + sizeof payload));
  // An address that was never passed to addPeer() gets no datagram at all, not even a Send
  // indication.
  EXPECT_TRUE(c.wrap(stranger, payload, sizeof payload).empty());

  // Built by hand as 4 header bytes and the 6 payload bytes. The same 10 bytes serve as input for
  // handle() and as the expected result of wrap().
  std::vector<uint8_t> channelData(4 + sizeof payload);
  vxnet::stun::writeChannelHeader(channelData.data(), channel, sizeof payload);
  std::copy(payload, payload + sizeof payload, channelData.begin() + 4);
  // The channel number is already reserved for the viewer, but the server has not confirmed it
  // yet.
  EXPECT_EQ(c.handle(channelData.data(), channelData.size(), now, out).kind, IceServerClient::Inbound::Kind::Ignored);

  // Both are signed, as the client's requests carried the nonce and key it kept from the
  // allocation.
  auto permOk = srv.success(perm), bindOk = srv.success(bind);
  c.handle(permOk.data(), permOk.size(), now, out);
  c.handle(bindOk.data(), bindOk.size(), now, out);
  EXPECT_EQ(c.channelFor(viewer), channel);
  auto wrapped = c.wrap(viewer, payload, sizeof payload);
  EXPECT_EQ(wrapped, channelData);

  auto in = c.handle(channelData.data(), channelData.size(), now, out);
  ASSERT_EQ(in.kind, IceServerClient::Inbound::Kind::PeerData);
  EXPECT_EQ(in.peer, viewer);
  EXPECT_EQ(std::vector<uint8_t>(in.data, in.data + in.size), std::vector<uint8_t>(payload, payload + sizeof payload));

  // Data indications: from a peer of ours, yes; from anyone else, no.
  for (const auto& [from, kind] : {std::pair{viewer, IceServerClient::Inbound::Kind::PeerData},
                                   std::pair{stranger, IceServerClient::Inbound::Kind::Ignored}}) {
    auto ind = vxnet::stun::Builder(vxnet::stun::kData | vxnet::stun::kClassIndication, vxnet::stun::randomTransactionId())
                   .xorAddress(vxnet::stun::kAttrXorPeerAddress, from)
                   .data(payload, sizeof payload)
                   .finish(nullptr);
    EXPECT_EQ(c.handle(ind.data(), ind.size(), now, out).kind, kind) << from.toString();
  }
  // A channel nobody bound, a length beyond the datagram.
  auto unbound = channelData;
  // Changes only the low byte of the channel number: the first byte still marks ChannelData, so
  // the datagram gets as far as the search for a peer and finds none.
  unbound[1] ^= 0x7;
  auto longer = channelData;
  // Claims 0x40 = 64 bytes of data where only 6 follow the header.
  longer[3] = 0x40;
  for (const auto* bad : {&unbound, &longer})
    EXPECT_EQ(c.handle(bad->data(), bad->size(), now, out).kind, IceServerClient::Inbound::Kind::Ignored);

  // Kept fresh: a ChannelBind again within the permission's 300 s.
  out.clear();
  // Just past the 240 s peer refresh and well before the allocation's own refresh at 540 s.
  c.tick(now + seconds(241), out);
  bool rebound = false;
  for (const auto& d : out) rebound |= Server::read(d).type == vxnet::stun::kChannelBind;
  EXPECT_TRUE(rebound);

  // Release: a Refresh with lifetime 0.
  out.clear();
  // The client is Ready and holds a nonce, so the deletion goes out; a client still gathering
  // would change its state without sending anything.
  c.release(out);
  ASSERT_EQ(out.size(), 1u);
  auto rel = Server::read(out[0]);
  EXPECT_EQ(rel.type, vxnet::stun::kRefresh);
  EXPECT_EQ(rel.lifetime, 0u);
  EXPECT_EQ(c.state(), IceServerClient::State::Released);
}

}  // namespace
}  // namespace vxrtc
