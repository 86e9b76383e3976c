/*
 * Checks the offer parser and the answer writer against two long literal offers and small edits of
 * them. The offers are brought into wire form once, when the constants are set up. A test parses
 * one of them, often after changing a piece of its text, and then looks at the resulting
 * Description, at the error, or at the answer written from it. Answers are mostly searched for
 * exact lines with their CR LF, so a longer line with the same start does not pass for a shorter
 * one. The constants are never changed, each test edits a copy, and so the tests can run in any
 * order.
 */
#include "relay/webrtc/sdp.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "relay/webrtc/candidates.h"
#include "relay/webrtc/test_sdp_lines.h"

namespace vxrtc {
namespace {

// The raw literals end their lines as the source file does, while SDP uses CR LF. Each line is
// read without its LF and written back with both characters. The edits further down search for
// text with "\r\n" in it, so they depend on this step.
std::string crlf(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  // Blank lines are dropped, so a literal may contain them without putting an empty line into the
  // SDP.
  while (std::getline(in, line))
    if (!line.empty()) out += line + "\r\n";
  return out;
}

// A receive-only offer as Chromium writes it (trimmed to what matters).
const std::string kChromiumOffer = crlf(R"(v=0
o=- 4611731400430051336 2 IN IP4 127.0.0.1
s=-
t=0 0
a=group:BUNDLE 0 1
a=extmap-allow-mixed
a=msid-semantic: WMS
m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=candidate:1467250027 1 udp 2122260223 10.99.0.2 54321 typ host generation 0 network-id 1
a=candidate:1467250028 1 tcp 1518280447 10.99.0.2 9 typ host tcptype active generation 0 network-id 1
a=ice-ufrag:Xq3r
a=ice-pwd:9Tn4lQlK1t6pWv0yZ2bqL8cE
a=ice-options:trickle
a=fingerprint:sha-256 1F:2E:3D:4C:5B:6A:79:88:97:A6:B5:C4:D3:E2:F1:00:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0
a=setup:actpass
a=mid:0
a=extmap:1 urn:ietf:params:rtp-hdrext:toffset
a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=recvonly
a=rtcp-mux
a=rtcp-rsize
a=rtpmap:96 VP8/90000
a=rtcp-fb:96 goog-remb
a=rtcp-fb:96 transport-cc
a=rtcp-fb:96 ccm fir
a=rtcp-fb:96 nack
a=rtcp-fb:96 nack pli
a=rtpmap:97 rtx/90000
a=fmtp:97 apt=96
a=rtpmap:102 H264/90000
a=rtcp-fb:102 goog-remb
a=rtcp-fb:102 transport-cc
a=rtcp-fb:102 ccm fir
a=rtcp-fb:102 nack
a=rtcp-fb:102 nack pli
a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:103 rtx/90000
a=fmtp:103 apt=102
a=rtpmap:104 H264/90000
a=rtcp-fb:104 nack
a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f
a=rtpmap:105 rtx/90000
a=fmtp:105 apt=104
a=rtpmap:106 H264/90000
a=rtcp-fb:106 nack
a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:107 rtx/90000
a=fmtp:107 apt=106
a=rtpmap:108 H264/90000
a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f
a=rtpmap:109 rtx/90000
a=fmtp:109 apt=108
a=rtpmap:127 H264/90000
a=fmtp:127 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f
a=rtpmap:125 rtx/90000
a=fmtp:125 apt=127
a=rtpmap:39 AV1/90000
a=rtcp-fb:39 nack
a=rtcp-fb:39 nack pli
a=rtpmap:40 rtx/90000
a=fmtp:40 apt=39
a=rtpmap:45 H264/90000
a=fmtp:45 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032
a=rtpmap:46 rtx/90000
a=fmtp:46 apt=45
m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126
c=IN IP4 0.0.0.0
a=rtcp:9 IN IP4 0.0.0.0
a=ice-ufrag:Xq3r
a=ice-pwd:9Tn4lQlK1t6pWv0yZ2bqL8cE
a=ice-options:trickle
a=fingerprint:sha-256 1F:2E:3D:4C:5B:6A:79:88:97:A6:B5:C4:D3:E2:F1:00:0F:1E:2D:3C:4B:5A:69:78:87:96:A5:B4:C3:D2:E1:F0
a=setup:actpass
a=mid:1
a=extmap:14 urn:ietf:params:rtp-hdrext:ssrc-audio-level
a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid
a=recvonly
a=rtcp-mux
a=rtpmap:111 opus/48000/2
a=rtcp-fb:111 transport-cc
a=fmtp:111 minptime=10;useinbandfec=1
a=rtpmap:63 red/48000/2
a=fmtp:63 111/111
a=rtpmap:9 G722/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=rtpmap:13 CN/8000
a=rtpmap:110 telephone-event/48000
a=rtpmap:126 telephone-event/8000
)");

// aiortc: session-level fingerprints in three digests, sendrecv media.
const std::string kAiortcOffer = crlf(R"(v=0
o=- 3915185710 3915185710 IN IP4 0.0.0.0
s=-
t=0 0
a=group:BUNDLE 0 1
a=msid-semantic:WMS *
m=video 43210 UDP/TLS/RTP/SAVPF 97 98 99 100 101 102
c=IN IP4 192.168.1.20
a=recvonly
a=mid:0
a=msid:b5a4 1c2d
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=ssrc-group:FID 1111 2222
a=ssrc:1111 cname:aa-bb
a=rtpmap:97 VP8/90000
a=rtcp-fb:97 nack
a=rtcp-fb:97 nack pli
a=rtcp-fb:97 goog-remb
a=rtpmap:98 rtx/90000
a=fmtp:98 apt=97
a=rtpmap:99 H264/90000
a=rtcp-fb:99 nack
a=rtcp-fb:99 nack pli
a=rtcp-fb:99 goog-remb
a=fmtp:99 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f
a=rtpmap:100 rtx/90000
a=fmtp:100 apt=99
a=rtpmap:101 H264/90000
a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f
a=rtpmap:102 rtx/90000
a=fmtp:102 apt=101
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time
a=candidate:c8e0 1 udp 2130706431 192.168.1.20 43210 typ host
a=end-of-candidates
a=ice-ufrag:pQ7z
a=ice-pwd:Hk2LmN4oP6qR8sT0uV2wX4
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=fingerprint:sha-384 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99
a=setup:actpass
m=audio 43210 UDP/TLS/RTP/SAVPF 96 0 8
c=IN IP4 192.168.1.20
a=recvonly
a=mid:1
a=rtcp:9 IN IP4 0.0.0.0
a=rtcp-mux
a=rtpmap:96 opus/48000/2
a=rtpmap:0 PCMU/8000
a=rtpmap:8 PCMA/8000
a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid
a=ice-ufrag:pQ7z
a=ice-pwd:Hk2LmN4oP6qR8sT0uV2wX4
a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9
a=setup:actpass
)");

// Changes the first occurrence only and returns the text unchanged when there is none. A value
// that stands in both media sections therefore needs two nested calls: the first call alters the
// video section's copy, which then no longer matches, and the second finds the audio section's.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(Sdp, ParsesChromiumOffer) {
  std::string err;
  auto d = parseOffer(kChromiumOffer, &err);
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(d->iceUfrag, "Xq3r");
  EXPECT_EQ(d->icePwd, "9Tn4lQlK1t6pWv0yZ2bqL8cE");
  // Both sections carry the same sha-256 line, and equal fingerprints are kept once.
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(d->fingerprints[0].algorithm, "sha-256");
  EXPECT_EQ(d->setup, "actpass");
  // The group names MIDs, not section indexes, so they are compared as strings.
  EXPECT_EQ(d->bundleMids, (std::vector<std::string>{"0", "1"}));
  ASSERT_EQ(d->media.size(), 2u);
  const auto& v = d->media[0];
  EXPECT_EQ(v.type, "video");
  EXPECT_EQ(v.mid, "0");
  EXPECT_EQ(v.direction, "recvonly");
  EXPECT_TRUE(v.rtcpMux);
  EXPECT_TRUE(v.rtcpRsize);
  // The order is that of the m-line, not numeric: 127 comes before 45. It carries the offerer's
  // preference, so sorting the list would lose information.
  EXPECT_EQ(v.payloadTypesFor("H264"), (std::vector<int>{102, 104, 106, 108, 127, 45}));
  EXPECT_EQ(v.payloadTypesFor("AV1"), (std::vector<int>{39}));
  // rtpMap returns a pointer, so this stops the test before the next line would dereference null.
  ASSERT_TRUE(v.rtpMap(104));
  // 104 differs from 102 only in packetization-mode=0, which shows that an fmtp line is attached
  // to its own payload type and not to the first H264 entry.
  EXPECT_EQ(v.rtpMap(104)->fmtps.front(), "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f");
  EXPECT_EQ(v.extensionId(kMidExtensionUri), 9);
  const auto& a = d->media[1];
  EXPECT_EQ(a.payloadTypesFor("opus"), (std::vector<int>{111}));
  EXPECT_EQ(a.rtpMap(111)->clockRate, 48000);
  // The third part of opus/48000/2. An rtpmap without it, such as H264/90000, leaves channels at
  // 0.
  EXPECT_EQ(a.rtpMap(111)->channels, 2);
  ASSERT_EQ(d->candidates.size(), 1u) << "the TCP candidate is skipped";
  EXPECT_EQ(d->candidates[0].address, "10.99.0.2");
  EXPECT_EQ(d->candidates[0].port, 54321);
}

TEST(Sdp, ParsesAiortcOfferWithSeveralFingerprints) {
  std::string err;
  auto d = parseOffer(kAiortcOffer, &err);
  ASSERT_TRUE(d) << err;
  EXPECT_EQ(d->iceUfrag, "pQ7z");
  // Three fingerprint lines give two entries: sha-256 stands in both sections and counts once,
  // sha-384 stands in the first only. They keep the order of first appearance, which the next
  // check relies on.
  ASSERT_EQ(d->fingerprints.size(), 2u);
  EXPECT_EQ(d->fingerprints[1].algorithm, "sha-384");
  EXPECT_EQ(d->media[0].payloadTypesFor("H264"), (std::vector<int>{99, 101}));
  EXPECT_EQ(d->media[0].extensionId(kMidExtensionUri), 1);
  // Payload type numbers mean nothing across offers: 96 is opus here and VP8 in the other offer.
  // The codec has to be looked up by its rtpmap name.
  EXPECT_EQ(d->media[1].payloadTypesFor("opus"), (std::vector<int>{96}));
}

TEST(Sdp, AnswerForChromiumOffer) {
  // The error pointer may be null when the caller has no use for the reason.
  auto d = parseOffer(kChromiumOffer, nullptr);
  ASSERT_TRUE(d);
  AnswerParams p;
  p.iceUfrag = "abcd1234";
  p.icePwd = "0123456789abcdefghijklmn";
  p.fingerprint = {"sha-256", "AB:CD"};
  // Interface addresses come first, configured extra hosts second, then the port they share. With
  // two addresses the foundations are 1 and 2, and the priority falls by 256 per address, from
  // 2130706431 to 2130706175, which is one step of the ICE local preference.
  p.candidates = gatherHostCandidates({"10.99.0.1", "2001:db8::1"}, {}, 8189);
  p.sessionId = 42;
  std::vector<AnswerSection> s(2);
  s[0].payloadType = 102;
  // The answer prints the SSRC in decimal: 0x56525856 is the 1448237142 expected below.
  s[0].ssrcs = {{0x56525856u, "varnix-video"}};
  s[1].payloadType = 111;
  std::string a = writeAnswer(*d, s, p);
  // The CR LF at the end of each string matters: without it "a=rtcp-fb:102 nack" would also be
  // found in the "nack pli" line, and the m-line with 102 would match even if more formats
  // followed.
  for (const char* want : {"a=group:BUNDLE 0 1\r\n", "a=ice-lite\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n",
                           "a=setup:passive\r\n", "a=fingerprint:sha-256 AB:CD\r\n", "a=rtcp-mux\r\n",
                           "a=sendonly\r\n", "a=mid:0\r\n", "a=mid:1\r\n",
                           "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
                           "a=rtpmap:102 H264/90000\r\n",
                           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n",
                           "a=rtcp-fb:102 nack\r\n", "a=rtcp-fb:102 nack pli\r\n", "a=rtcp-fb:102 ccm fir\r\n",
                           "a=ssrc:1448237142 cname:varnix-video\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
                           "a=rtpmap:111 opus/48000/2\r\n", "a=fmtp:111 minptime=10;useinbandfec=1\r\n",
                           "a=candidate:1 1 UDP 2130706431 10.99.0.1 8189 typ host\r\n",
                           "a=candidate:2 1 UDP 2130706175 2001:db8::1 8189 typ host\r\n",
                           "a=end-of-candidates\r\n"}) {
    EXPECT_NE(a.find(want), std::string::npos) << want;
  }
  // The offer lists goog-remb and transport-cc for 102 itself, so their absence shows that
  // feedback types are filtered and not copied. The last entry checks that the SSRC is described
  // by its cname without an msid line.
  for (const char* unwanted : {"goog-remb", "transport-cc", "VP8", "rtx", "toffset", "a=ssrc:1448237142 msid"})
    EXPECT_EQ(a.find(unwanted), std::string::npos) << unwanted;
  // Candidates only once, in the first section.
  EXPECT_EQ(a.find("a=end-of-candidates"), a.rfind("a=end-of-candidates"));
  EXPECT_LT(a.find("a=end-of-candidates"), a.find("m=audio"));
  // The answer parses as SDP again (setup:passive aside).
  std::string again = a;
  // A passive offer is refused, as the malformed cases below show, so the role is turned round
  // before parsing. Should the line be missing, find returns npos and this replace throws, which
  // also fails the test.
  again.replace(again.find("a=setup:passive"), 15, "a=setup:active ");
  EXPECT_TRUE(parseOffer(again, nullptr));
}

TEST(Sdp, SectionWithoutCodecIsRejectedAndLeftOutOfBundle) {
  auto d = parseOffer(kChromiumOffer, nullptr);
  // The fields are filled by position: credentials, fingerprint, candidates, session id. lite is
  // not given and keeps its default of true.
  AnswerParams p{"abcd1234", "0123456789abcdefghijklmn", {"sha-256", "AB"}, {{"10.0.0.1", 8189}}, 1};
  // Both entries start with payload type -1, which rejects a section. Only the audio entry is
  // changed, so the video section stays rejected.
  std::vector<AnswerSection> s(2);
  s[1].payloadType = 111;
  std::string a = writeAnswer(*d, s, p);
  EXPECT_NE(a.find("a=group:BUNDLE 1\r\n"), std::string::npos);
  // A rejected section keeps its place with port 0, because an answer must have as many m-lines as
  // the offer, in the same order. An m-line also needs at least one format, so the first offered
  // one, 96, is repeated.
  EXPECT_NE(a.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\n"), std::string::npos);
  // The candidates move to the first accepted section.
  EXPECT_GT(a.find("a=end-of-candidates"), a.find("m=audio"));
}

TEST(Sdp, AdditionalHostCandidates) {
  // The configured extra hosts follow the interfaces' candidates with their
  // own foundations and lower priorities, before a=end-of-candidates, and
  // offer text that looks like that line does not move them.
  std::string offer = kChromiumOffer;
  // Puts the text of the end marker inside a format parameter that the answer repeats. Code that
  // placed candidates by searching the finished answer for that text would stop in the middle of
  // this fmtp line. 22 is the length of the text being replaced.
  offer.replace(offer.find("a=fmtp:111 minptime=10"), 22, "a=fmtp:111 a=end-of-candidates;minptime=10");
  auto d = parseOffer(offer, nullptr);
  ASSERT_TRUE(d);
  std::vector<AnswerSection> s(2);
  s[1].payloadType = 111;
  // Extra hosts are numbered from 900, apart from the interface foundations that start at 1. Their
  // priorities differ by 1 where those of interfaces differ by 256, and they stay below the
  // interface candidate, so a peer prefers the direct address.
  std::string block = "a=candidate:1 1 UDP 2130706431 10.0.0.1 8189 typ host\r\n"
                      "a=candidate:900 1 UDP 1686052607 192.0.2.7 8189 typ host\r\n"
                      "a=candidate:901 1 UDP 1686052606 198.51.100.1 8189 typ host\r\n"
                      "a=end-of-candidates\r\n";
  std::string fmtp = "a=fmtp:111 a=end-of-candidates;minptime=10;useinbandfec=1\r\n";
  AnswerParams p{"abcd1234", "0123456789abcdefghijklmn", {"sha-256", "AB"}, {}, 1};
  p.candidates = gatherHostCandidates({"10.0.0.1"}, {"192.0.2.7", "198.51.100.1"}, 8189);
  std::string a = writeAnswer(*d, s, p);
  // Searching for both strings joined together checks adjacency and order as well as presence: the
  // candidates must follow the section's last codec line directly.
  EXPECT_NE(a.find(fmtp + block), std::string::npos) << a;
  p.candidates = gatherHostCandidates({"10.0.0.1"}, {}, 8189);
  a = writeAnswer(*d, s, p);
  EXPECT_NE(a.find(fmtp + "a=candidate:1 1 UDP 2130706431 10.0.0.1 8189 typ host\r\na=end-of-candidates\r\n"),
            std::string::npos)
      << a;
  // The prefix matches both 900 and 901, so this shows that an empty list of extra hosts adds no
  // candidate.
  EXPECT_EQ(a.find("a=candidate:9"), std::string::npos);
}

TEST(Sdp, FullAgentAnswerListsServerReflexiveAndRelayedCandidates) {
  auto d = parseOffer(kChromiumOffer, nullptr);
  ASSERT_TRUE(d);
  std::vector<AnswerSection> s(2);
  s[1].payloadType = 111;
  AnswerParams p{"abcd1234", "0123456789abcdefghijklmn", {"sha-256", "AB"}, {}, 1};
  p.candidates = gatherHostCandidates({"10.0.0.1"}, {}, 8189);
  auto mapped = *vxnet::SockAddr::parse("203.0.113.1", 8189);
  p.candidates.push_back(serverReflexiveCandidate(mapped, 0));
  p.candidates.push_back(relayedCandidate(*vxnet::SockAddr::parse("203.0.113.2", 49152), mapped, 0));
  p.lite = false;
  std::string a = writeAnswer(*d, s, p);
  EXPECT_EQ(a.find("a=ice-lite"), std::string::npos);
  // The priorities follow the ICE formula, type preference * 2^24 + local preference * 256 + 256 -
  // component. With local preference 65535 and component 1 the last two terms give 16777215; type
  // preference 126 for host then gives 2130706431, 100 for srflx gives 1694498815, and 0 for relay
  // leaves 16777215.
  EXPECT_NE(a.find("a=candidate:1 1 UDP 2130706431 10.0.0.1 8189 typ host\r\n"
                   "a=candidate:950 1 UDP 1694498815 203.0.113.1 8189 typ srflx raddr 0.0.0.0 rport 0\r\n"
                   "a=candidate:960 1 UDP 16777215 203.0.113.2 49152 typ relay raddr 203.0.113.1 rport 8189\r\n"
                   "a=end-of-candidates\r\n"),
            std::string::npos)
      << a;
  // The lite answer says so.
  p.lite = true;
  EXPECT_NE(writeAnswer(*d, s, p).find("a=ice-lite\r\n"), std::string::npos);
}

TEST(Sdp, MalformedOffersGiveAnError) {
  // Deletes every line that starts with the prefix, through its CR LF, so that no blank line
  // remains. One deletion is not enough for credentials and fingerprints, since each section has
  // its own copy and the parser could take the other.
  auto removeAll = [](std::string s, const std::string& prefix) {
    size_t at;
    while ((at = s.find(prefix)) != std::string::npos) s.erase(at, s.find("\r\n", at) + 2 - at);
    return s;
  };
  // Each case breaks one thing in an input. Where a valid copy in the other section could hide the
  // damage, as with the password, ufrag and setup role, both copies are changed.
  struct Case {
    const char* name;
    std::string sdp;
  } cases[] = {
      {"empty", ""},
      {"not sdp", "hello world"},
      {"json", "{\"type\":\"offer\"}"},
      {"no version", replace(kChromiumOffer, "v=0\r\n", "")},
      {"no media", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"},
      {"no ufrag", removeAll(kChromiumOffer, "a=ice-ufrag")},
      {"no pwd", removeAll(kChromiumOffer, "a=ice-pwd")},
      {"short pwd", replace(replace(kChromiumOffer, "9Tn4lQlK1t6pWv0yZ2bqL8cE", "short"), "9Tn4lQlK1t6pWv0yZ2bqL8cE", "short")},
      {"ufrag with colon", replace(replace(kChromiumOffer, "ice-ufrag:Xq3r", "ice-ufrag:Xq:3r"), "ice-ufrag:Xq3r", "ice-ufrag:Xq:3r")},
      {"no fingerprint", removeAll(kChromiumOffer, "a=fingerprint")},
      {"bad fingerprint", replace(kChromiumOffer, "sha-256 1F:2E", "sha-256 1G:2E")},
      {"setup passive", replace(replace(kChromiumOffer, "setup:actpass", "setup:passive"), "setup:actpass", "setup:passive")},
      {"m-line short", replace(kChromiumOffer, "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126", "m=audio")},
      {"m-line bad port", replace(kChromiumOffer, "m=audio 9 ", "m=audio 99999999999 ")},
      {"rtpmap pt out of range", replace(kChromiumOffer, "a=rtpmap:111 opus", "a=rtpmap:300 opus")},
      {"rtpmap without clock", replace(kChromiumOffer, "opus/48000/2", "opus")},
      {"rtpmap clock not a number", replace(kChromiumOffer, "opus/48000/2", "opus/x/2")},
      {"extmap id zero", replace(kChromiumOffer, "a=extmap:14 ", "a=extmap:0 ")},
      {"line without =", replace(kChromiumOffer, "s=-", "s-")},
      {"binary", std::string("v=0\r\n\x01\x02\x03", 8)},
      {"oversize", kChromiumOffer + std::string(70000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a reason left by an earlier case cannot satisfy the check
    // for this one.
    std::string err;
    EXPECT_FALSE(parseOffer(c.sdp, &err));
    EXPECT_FALSE(err.empty());
  }
  // Truncation at every length never crashes (and never yields a bogus
  // offer without credentials).
  for (size_t n = 0; n < kChromiumOffer.size(); n += 7) {
    // A cut after the first section's credentials, fingerprint and setup line can still be a
    // usable offer, so success is allowed here and only its password is checked.
    auto d = parseOffer(kChromiumOffer.substr(0, n), nullptr);
    if (d) {
      EXPECT_FALSE(d->icePwd.empty());
    }
  }
}

TEST(Sdp, ControlCharactersInRepeatedTokensAreRefused) {
  // Each token that the answer (or the refusal's log line) repeats, with a
  // control character inside; the line split leaves all but LF in place.
  struct Case {
    const char* name;
    // These are std::string and not char pointers because one case holds a NUL. Its length of 11
    // is given explicitly; built from the bare literal, the text would end after "a=mid:1".
    std::string from, to;
  } cases[] = {
      {"mid with CR", "a=mid:0\r\n", "a=mid:0\rx=injected\r\n"},
      {"mid with NUL", "a=mid:1\r\n", std::string("a=mid:1\0x\r\n", 11)},
      {"media type", "m=video 9", "m=vid\x1b[2Jeo 9"},
      {"proto", "UDP/TLS/RTP/SAVPF 111", "UDP/TLS/RTP/SAVPF\r 111"},
      {"format", "SAVPF 96 97", "SAVPF 96\x7f 97"},
      {"rtpmap encoding", "a=rtpmap:102 H264/90000", "a=rtpmap:102 H2\r64/90000"},
      {"fmtp", "profile-level-id=42001f\r\n", "profile-level-id=42001f\ra=injected\r\n"},
      {"fmtp with tab", "a=fmtp:111 minptime=10;", "a=fmtp:111 minptime=10;\t"},
      {"rtcp-fb", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 nack\x0bpli"},
      {"extmap uri", "9 urn:ietf:params:rtp-hdrext:sdes:mid", "9 urn:ietf:params:rtp-hdrext:sdes:mid\r"},
      {"bundle group", "a=group:BUNDLE 0 1", "a=group:BUNDLE 0\r 1"},
      {"setup", "a=setup:actpass", "a=setup:act\rpass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sdp = replace(kChromiumOffer, c.from, c.to);
    // replace() returns its input when the text is not found. This tells an out-of-date search
    // string apart from a parser that lets the character through.
    ASSERT_NE(sdp, kChromiumOffer);
    std::string err;
    EXPECT_FALSE(parseOffer(sdp, &err));
    // The reason is checked too, because some of these edits could also be refused by another
    // rule, which would say nothing about control characters.
    EXPECT_NE(err.find("control character"), std::string::npos) << err;
  }
  // A control byte where nothing repeats it leaves the offer usable.
  EXPECT_TRUE(parseOffer(replace(kChromiumOffer, "o=- ", "o=-\x01 "), nullptr));
}

// The generator has a fixed seed and is used through plain remainders, not library distributions,
// whose results differ between implementations. A failing round can therefore be repeated.
TEST(Sdp, AnswerHoldsNoControlCharacterWhateverTheOffer) {
  // Both offers with control bytes put in at random places; every offer
  // that is accepted must give an answer whose only control bytes are the
  // CR LF line ends, whatever codec each section gets.
  std::mt19937 rng(7);
  AnswerParams p{"abcd1234", "0123456789abcdefghijklmn", {"sha-256", "AB"}, {{"10.0.0.1", 8189}}, 1};
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    // Odd rounds take the aiortc offer and even ones the Chromium offer, 2000 each.
    std::string sdp = round % 2 ? kAiortcOffer : kChromiumOffer;
    for (int n = 1 + rng() % 3; n > 0; --n) {
      // Gives 0 to 32. Since 32 is a space and no control character, it stands for DEL (0x7f)
      // instead, so the 33 values cover 0 to 31 and 127. LF is among them and splits a line in
      // two.
      int b = rng() % 33;
      sdp.insert(sdp.begin() + rng() % sdp.size(), static_cast<char>(b == 32 ? 0x7f : b));
    }
    auto d = parseOffer(sdp, nullptr);
    if (!d) continue;
    ++accepted;
    // Sized from the parsed offer, because writeAnswer needs one entry per media section.
    std::vector<AnswerSection> s(d->media.size());
    for (size_t i = 0; i < s.size(); ++i) {
      const auto& maps = d->media[i].rtpMaps;
      // One more choice than there are codecs: a pick equal to maps.size() leaves -1 and rejects
      // the section. The extra choice also keeps the divisor above zero when a section has no
      // rtpmap.
      size_t pick = rng() % (maps.size() + 1);
      if (pick < maps.size()) s[i].payloadType = maps[pick].payloadType;
    }
    std::string a = writeAnswer(*d, s, p);
    ASSERT_TRUE(testing::onlyCrlfControls(a)) << "offer:\n" << sdp << "\nanswer:\n" << a;
  }
  // Refused offers are skipped above, so a parser that refused everything would pass the loop
  // without a single answer being checked. More than a tenth of the rounds must get through.
  EXPECT_GT(accepted, 400);
}

TEST(Sdp, FingerprintOfDer) {
  // sha-256 of the empty input.
  EXPECT_EQ(fingerprintOf("sha-256", nullptr, 0),
            "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
  // An unknown digest name gives an empty string, which callers can tell from a real fingerprint.
  EXPECT_EQ(fingerprintOf("md-nothing", nullptr, 0), "");
}

}  // namespace
}  // namespace vxrtc
