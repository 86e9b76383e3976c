/*
 * Checks the configuration text in two ways: byte for byte against spelled-out lines, and by what
 * PyYAML reads back from it. One table of variants feeds both, each entry carrying the expected
 * lines and the expected parsed keys. A further test puts quotes, line breaks and control
 * characters into hosts and TURN values, and the last one checks the written file, its permissions
 * and the log. Where Python or its YAML module is missing, the parsing checks are skipped, while
 * the byte comparisons still run.
 */
#include "streaming/mediamtx.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "base/testing/testutil.h"

namespace vxshell {

using nlohmann::json;

namespace {

// The lines before the variable part, spelled out again here so that a change to any fixed line in
// the builder fails the byte comparison. The order counts there, though a YAML reader would not
// mind it.
const std::string kHead =
    "logLevel: error\n"
    "rtspAddress: 127.0.0.1:8554\n"
    "rtspTransports: [udp, tcp]\n"
    "rtpAddress: 127.0.0.1:8556\n"
    "rtcpAddress: 127.0.0.1:8557\n"
    "udpReadBufferSize: 26214400\n"
    "rtmp: no\n"
    "hls: no\n"
    "srt: no\n"
    "playback: no\n"
    "metrics: no\n"
    "pprof: no\n"
    "api: yes\n"
    "apiAddress: 127.0.0.1:9997\n"
    "webrtcAddress: 127.0.0.1:8889\n"
    "webrtcLocalUDPAddress: :8189\n"
    "webrtcLocalTCPAddress: ''\n"
    "webrtcIPsFromInterfaces: yes\n"
    "writeQueueSize: 2048\n";
const std::string kTail =
    "paths:\n"
    "  live:\n"
    "    source: udp+mpegts://127.0.0.1:8558\n"
    "    alwaysAvailable: yes\n"
    "    alwaysAvailableTracks:\n"
    "      - codec: H264\n"
    "      - codec: Opus\n";

// The four TURN settings as one JSON object, which serves both as the whole settings in the text
// tests and as a patch merged into the stored settings in the file test.
json turn(const std::string& url, const std::string& user, const std::string& pass, bool enabled = true) {
  return {{"streamTurnEnabled", enabled}, {"streamTurnUrl", url}, {"streamTurnUser", user}, {"streamTurnPass", pass}};
}

// One input with both of its expectations; a new case needs the text lines and the parsed keys to
// agree.
struct Variant {
  const char* name;
  std::vector<std::string> hosts;
  json settings;
  std::string middle;  // the lines between "writeQueueSize" and "paths:"
  json parsedExtra;    // what a YAML reader finds besides the fixed keys
};

const std::vector<Variant>& variants() {
  static const std::vector<Variant> v = {
      {"no hosts, TURN off", {}, json::object(), "webrtcHandshakeTimeout: 10s\n", json::object()},
      {"two hosts and TURN with user and password",
       {"203.0.113.7", "2001:db8::1"},
       turn("turn:turn.example.net:3478", "alice", "s3cret"),
       "webrtcAdditionalHosts: ['203.0.113.7', '2001:db8::1']\n"
       "webrtcHandshakeTimeout: 10s\n"
       "webrtcICEServers2:\n"
       "  - url: \"turn:turn.example.net:3478\"\n"
       "    username: \"alice\"\n"
       "    password: \"s3cret\"\n",
       {{"webrtcAdditionalHosts", {"203.0.113.7", "2001:db8::1"}},
        {"webrtcICEServers2",
         {{{"url", "turn:turn.example.net:3478"}, {"username", "alice"}, {"password", "s3cret"}}}}}},
      {"one IPv6 host, URL without scheme, no user or password",
       {"fe80::1"},
       turn("turn.example.net:3478", "", ""),
       "webrtcAdditionalHosts: ['fe80::1']\n"
       "webrtcHandshakeTimeout: 10s\n"
       "webrtcICEServers2:\n"
       "  - url: \"turn:turn.example.net:3478\"\n",
       {{"webrtcAdditionalHosts", {"fe80::1"}}, {"webrtcICEServers2", {{{"url", "turn:turn.example.net:3478"}}}}}},
      {"names left out, turns: kept, password only",
       {"turn.example.net", "[2001:db8::2]", "198.51.100.4:8189", "198.51.100.4"},
       turn("turns:turn.example.net:5349", "", "pw \"quoted\" \\ back"),
       "webrtcAdditionalHosts: ['198.51.100.4']\n"
       "webrtcHandshakeTimeout: 10s\n"
       "webrtcICEServers2:\n"
       "  - url: \"turns:turn.example.net:5349\"\n"
       "    password: \"pw \\\"quoted\\\" \\\\ back\"\n",
       {{"webrtcAdditionalHosts", {"198.51.100.4"}},
        {"webrtcICEServers2", {{{"url", "turns:turn.example.net:5349"}, {"password", "pw \"quoted\" \\ back"}}}}}},
  };
  return v;
}

// What every file holds, as a YAML reader sees it.
json parsedBase() {
  // PyYAML reads a bare yes or no as a boolean and bare digits as a number, hence true for the api
  // key and 2048 without quotes, while "10s" and ":8189" stay strings.
  return {{"logLevel", "error"},
          {"rtspAddress", "127.0.0.1:8554"},
          {"rtspTransports", {"udp", "tcp"}},
          {"rtpAddress", "127.0.0.1:8556"},
          {"rtcpAddress", "127.0.0.1:8557"},
          {"udpReadBufferSize", 26214400},
          {"rtmp", false},
          {"hls", false},
          {"srt", false},
          {"playback", false},
          {"metrics", false},
          {"pprof", false},
          {"api", true},
          {"apiAddress", "127.0.0.1:9997"},
          {"webrtcAddress", "127.0.0.1:8889"},
          {"webrtcLocalUDPAddress", ":8189"},
          {"webrtcLocalTCPAddress", ""},
          {"webrtcIPsFromInterfaces", true},
          {"writeQueueSize", 2048},
          {"webrtcHandshakeTimeout", "10s"},
          {"paths",
           {{"live",
             {{"source", "udp+mpegts://127.0.0.1:8558"},
              {"alwaysAvailable", true},
              {"alwaysAvailableTracks", {{{"codec", "H264"}}, {{"codec", "Opus"}}}}}}}}};
}

// The text read back by PyYAML (safe_load) as JSON; null with `why` set when
// it cannot be read there.
json parseYaml(const std::string& text, std::string& why) {
#ifdef _WIN32
  why = "no Debian python3 under Wine";
  return nullptr;
#else
  // The interpreter is taken from this variable alone. When it is unset, empty or names no file,
  // the reason goes into why and the caller skips its test instead of failing it.
  const char* python = std::getenv("VARNIX_PYTHON3");
  if (!python || !*python || !fileExists(python)) {
    why = "python3 not found";
    return nullptr;
  }
  const std::string dir = testutil::freshDir("yaml");
  const std::string file = joinPath(dir, "config.yml");
  const std::string script = joinPath(dir, "read.py");
  EXPECT_TRUE(writeFile(file, text));
  // With ensure_ascii the output holds other characters as JSON escapes, so they cross the pipe
  // independent of the locale. A missing yaml module is reported by a marker and not by a failure,
  // which keeps it apart from YAML that cannot be read.
  EXPECT_TRUE(writeFile(script,
                        "import json, sys\n"
                        "try:\n"
                        "    import yaml\n"
                        "except ImportError:\n"
                        "    print('NO-YAML'); sys.exit(0)\n"
                        "with open(sys.argv[1], encoding='utf-8') as f:\n"
                        "    print(json.dumps(yaml.safe_load(f), ensure_ascii=True))\n"));
  // The single quotes keep a space in the folder's path from splitting the argument.
  const std::string cmd = std::string(python) + " '" + script + "' '" + file + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  std::error_code ec;
  // Removed before the returns below, so that a skipped run leaves no folder either; the error
  // code form does not throw for a file system error.
  std::filesystem::remove_all(dir, ec);
  if (out.rfind("NO-YAML", 0) == 0) {
    why = "python3-yaml missing";
    return nullptr;
  }
  // Without exceptions, output that is not JSON gives a discarded value. That includes the empty
  // output of a script that stopped on unreadable YAML, and the raw output is then shown.
  json parsed = json::parse(out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out;
  return parsed;
#endif
}

}  // namespace

TEST(MediamtxConfig, VariantsByteForByte) {
  for (const auto& v : variants()) {
    EXPECT_EQ(mediamtxConfigText(v.hosts, v.settings), kHead + v.middle + kTail) << v.name;
  }
  // TURN on without a URL, or off with one: no TURN block.
  EXPECT_EQ(mediamtxConfigText({}, turn("", "u", "p")), kHead + "webrtcHandshakeTimeout: 10s\n" + kTail);
  // The switch wins over a filled-in URL.
  EXPECT_EQ(mediamtxConfigText({}, turn("turn:x", "u", "p", false)), kHead + "webrtcHandshakeTimeout: 10s\n" + kTail);
}

TEST(MediamtxConfig, VariantsParseAsYaml) {
  for (const auto& v : variants()) {
    std::string why;
    const json parsed = parseYaml(mediamtxConfigText(v.hosts, v.settings), why);
    // The skip leaves the whole test, so the first variant already decides for the rest.
    if (!why.empty()) GTEST_SKIP() << why;
    json want = parsedBase();
    // Merges at the top level only. The variants' keys are not in the base, so nothing fixed is
    // replaced.
    want.update(v.parsedExtra);
    EXPECT_EQ(parsed, want) << v.name << "\n" << parsed.dump(1);
  }
}

TEST(MediamtxConfig, NoTextAddsAKey) {
  // Written without escaping, the line break would end the value and make "evil" a key of its own.
  const std::string url = "turn:h.example:3478\nevil: yes";
  const std::string user = "u\" \nevil: 1 #";
  // Covers each escaped group: quote and backslash, C0 controls, DEL, the C1 controls U+0085 and
  // U+009F, both Unicode separators and U+FEFF. The two sequences after them are ordinary
  // characters that must pass unchanged, and the brackets at the end would matter only outside
  // quotes.
  const std::string pass =
      "p'w\\\"\r\n  extra: 1\t\x01\x1b\x7f \xC2\x85 \xC2\x9F \xE2\x80\xA8 \xE2\x80\xA9 \xEF\xBB\xBF \xC3\xBC \xF0\x9F\x8E\xAE"
      " ]}, {a: b";
  // Only the third is an IP literal. The first tries to close the quote and the list, the second
  // brings a line break, and the last hides a NUL: its length of 14 counts the 12 address
  // characters, the NUL and the x.
  const std::vector<std::string> hosts = {"1.2.3.4'], evil: [1", "198.51.100.1\nevil: 2", "198.51.100.1",
                                          std::string("198.51.100.2\0x", 14)};
  // Hosts stand before the URL in the text, so when the first "evil" is the URL's, no host brought
  // one in.
  const std::string text = mediamtxConfigText(hosts, turn(url, user, pass));
  // Each value stays on its one line.
  EXPECT_EQ(text.find("evil"), text.find("evil: yes\""));
  EXPECT_NE(text.find("webrtcAdditionalHosts: ['198.51.100.1']\n"), std::string::npos) << text;

  std::string why;
  const json parsed = parseYaml(text, why);
  if (!why.empty()) GTEST_SKIP() << why;
  json want = parsedBase();
  want["webrtcAdditionalHosts"] = {"198.51.100.1"};
  want["webrtcICEServers2"] = {{{"url", url}, {"username", user}, {"password", pass}}};
  EXPECT_EQ(parsed, want) << parsed.dump(1);

  // Malformed UTF-8 cannot break the file: it reads back as U+FFFD.
  const json broken = parseYaml(mediamtxConfigText({}, turn("turn:x", "a\xFF" "b", "\xED\xA0\x80")), why);
  // The byte FF never occurs in UTF-8 and becomes one U+FFFD, the bytes EF BF BD. The input
  // literal is split because the hex escape would otherwise take the b as a digit.
  EXPECT_EQ(broken["webrtcICEServers2"][0]["username"], "a\xEF\xBF\xBD" "b");
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. The number of replacement
  // characters is left open; only the byte ED must be gone.
  EXPECT_EQ(broken["webrtcICEServers2"][0]["password"].get<std::string>().find('\xED'), std::string::npos);
}

TEST(MediamtxConfig, WrittenPrivatelyIntoTheTemporaryFolder) {
  testutil::IsolatedFolders folders("mediamtx");
  // Stored before the call, because writeMediamtxConfig takes the TURN values from the stored
  // settings and not from an argument.
  ASSERT_TRUE(updateSettings([](AppSettings& s) { s.update(turn("turn.example.net", "alice", "s3cret")); }));
  const std::string path = joinPath(folders.temp, "varnix-mediamtx.yml");
#ifndef _WIN32
  // A temporary file left behind by an earlier run, readable by others.
  ASSERT_TRUE(writeFile(path + ".neu", "old"));
  ::chmod((path + ".neu").c_str(), 0644);
#endif
  const std::vector<std::string> hosts = {"203.0.113.7", "not-an-ip"};
  EXPECT_EQ(writeMediamtxConfig(hosts), path);
  const std::string text = readTextFile(path);
  EXPECT_EQ(text, mediamtxConfigText(hosts, loadSettings()));
  EXPECT_NE(text.find("    password: \"s3cret\"\n"), std::string::npos);
  EXPECT_NE(folders.log().find("mtx: 1 Adresse(n) ohne IP-Form ausgelassen\n"), std::string::npos) << folders.log();
  // The password belongs in the file but must not reach the log.
  EXPECT_EQ(folders.log().find("s3cret"), std::string::npos);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner, whatever mode
  // the leftover file had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Unchanged hosts: the same text again.
  EXPECT_EQ(writeMediamtxConfig(hosts), path);
  EXPECT_EQ(readTextFile(path), text);
}

}  // namespace vxshell
