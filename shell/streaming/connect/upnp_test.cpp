// The gateway client's reading of what devices send (SSDP answers,
// descriptions, SOAP answers, HTTP framing) and what it writes, and its SOAP
// requests against a loopback stand-in that records them.
#include "streaming/connect/upnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "net/socket.h"

namespace vxshell {

// Each row hands one datagram and its sender to ssdpGatewayLocation. A LOCATION comes back only
// when ST names a gateway device or a WAN connection service and the URL is plain http on the
// sender's own address, with a port from 1 to 65535 or none. Header names and service types match
// in either case, and spaces or a tab may precede the value.
TEST(UpnpSsdp, LocationOnlyFromAGatewayOnItsOwnAddress) {
  // Ends without the blank line that closes the headers, so that rows can append a LOCATION of
  // their own.
  const std::string igd = "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
  const struct {
    std::string datagram;
    // The address the datagram came from, which the host in LOCATION must equal.
    const char* sender;
    const char* location;  // "" : ignored
  } cases[] = {
      {igd + "LOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n", "192.168.1.1",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {igd + "location:    http://192.168.1.1/d.xml\r\n", "192.168.1.1", "http://192.168.1.1/d.xml"},
      {"ST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\nLocation:\thttp://10.0.0.1:80/x\r\n", "10.0.0.1",
       "http://10.0.0.1:80/x"},
      {"ST: urn:schemas-upnp-org:service:wanipconnection:1\r\nLOCATION: http://10.0.0.1:1/\r\n", "10.0.0.1",
       "http://10.0.0.1:1/"},
      // Neither a gateway nor its WAN connection, though with a LOCATION.
      {"ST: urn:schemas-upnp-org:device:MediaServer:1\r\nLOCATION: http://10.0.0.1/\r\n", "10.0.0.1", ""},
      {igd + "\r\n", "192.168.1.1", ""},
      // The description must be fetched from the device that answered, plainly.
      {igd + "LOCATION: http://192.168.1.9:5000/rootDesc.xml\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: http://router.example:5000/rootDesc.xml\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: https://192.168.1.1:5000/rootDesc.xml\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: file:///etc/passwd\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: http://192.168.1.1:0/\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: http://192.168.1.1:65536/\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: http://192.168.1.1@10.0.0.1/\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: http://192.168.1.1:80/" + std::string(3000, 'a') + "\r\n", "192.168.1.1", ""},
      {igd + "LOCATION: http://192.168.1.1/\xc3\xa4\r\n", "192.168.1.1", ""},
      // Text after a zero byte is not read.
      {igd + std::string(1, '\0') + "LOCATION: http://192.168.1.1/\r\n", "192.168.1.1", ""},
  };
  // The message is cut at 160 bytes because one row carries a path of 3000 characters.
  for (const auto& c : cases)
    EXPECT_EQ(ssdpGatewayLocation(c.datagram, c.sender), c.location) << c.datagram.substr(0, 160);
}

TEST(UpnpUrls, ControlUrlResolvedAgainstTheDescription) {
  const struct {
    const char* description;
    const char* control;
    const char* resolved;
  } cases[] = {
      {"http://192.168.1.1:8080/desc.xml", "/ctl/wan", "http://192.168.1.1:8080/ctl/wan"},
      {"http://10.0.0.1:8080", "ctl/wan", "http://10.0.0.1:8080/ctl/wan"},
      {"http://10.0.0.1:8080/a/b.xml", "http://10.0.0.1:8080/ctl", "http://10.0.0.1:8080/ctl"},
      {"http://10.0.0.1/rootDesc.xml", "ctl/IPConn", "http://10.0.0.1/ctl/IPConn"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveControlUrl(c.description, c.control), c.resolved) << c.control;
}

// Tag names match in either case but must match whole, so "xx" is not taken for "x". An element
// that holds another tag or lacks its own end tag is passed over and the search goes on:
// "<x>1</y><x>2</x>" gives "2". Entities stay undecoded, and an empty result can mean an empty
// element as well as none.
TEST(UpnpXml, ElementTextWithoutAttributesOrChildren) {
  const struct {
    const char* xml;
    const char* name;
    const char* text;
  } cases[] = {
      {"<a><newexternalipaddress>198.51.100.7</NewExternalIPAddress></a>", "NewExternalIPAddress", "198.51.100.7"},
      {"<controlURL id=\"1\">/ctl</controlURL>", "controlURL", ""},
      {"<controlURL><![CDATA[/ctl]]></controlURL>", "controlURL", ""},
      {"<x>1</y><x>2</x>", "x", "2"},
      {"<x>a &amp; b</x>", "x", "a &amp; b"},
      {"<x></x>", "x", ""},
      {"<x>unclosed", "x", ""},
      {"<xx>1</xx><x>2</x>", "x", "2"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlElementText(c.xml, c.name), c.text) << c.xml;
}

namespace {

// One service block as a description holds it. Both arguments go in unescaped, which lets rows
// plant quotes, line breaks and foreign URLs.
std::string service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>urn:x</serviceId><controlURL>" + control +
         "</controlURL><eventSubURL>/ev</eventSubURL></service>";
}

const char* kDesc = "http://192.168.1.1:5000/rootDesc.xml";
const std::string kIp = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kPpp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kFw = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";

}  // namespace

// Blocks are tried in document order, and the first one that has the wanted kind, a usable type
// and a control URL on the device's own host and port wins. In the first row Layer3Forwarding is
// skipped and the PPP service is taken before the IP one. A path that starts with two slashes is
// still a path on the device, not another host.
TEST(UpnpDescription, FirstQualifyingServiceOnTheDevicesOwnHostAndPort) {
  const struct {
    std::string body;
    IgdServiceKind kind;
    const char* control;  // "" : none
    std::string type;
  } cases[] = {
      {service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3") + service(kPpp, "/ppp") +
           service(kIp, "/ip"),
       IgdServiceKind::WanConnection, "http://192.168.1.1:5000/ppp", kPpp},
      {service(kIp, "/ctl/IPConn") + service(kFw, "/ctl/IP6FCtl"), IgdServiceKind::Ipv6Firewall,
       "http://192.168.1.1:5000/ctl/IP6FCtl", kFw},
      {service(kIp, "ctl"), IgdServiceKind::WanConnection, "http://192.168.1.1:5000/ctl", kIp},
      // A control URL elsewhere than the device gives way to a later block.
      {service(kIp, "http://192.168.1.7:5000/ctl") + service(kIp, "http://192.168.1.1:5001/ctl") +
           service(kIp, "http://192.168.1.1:5000/ok"),
       IgdServiceKind::WanConnection, "http://192.168.1.1:5000/ok", kIp},
      {service(kIp, "http://example.org/ctl"), IgdServiceKind::WanConnection, "", ""},
      {service(kIp, "/ctl x"), IgdServiceKind::WanConnection, "", ""},
      {service(kIp, "//10.0.0.1/ctl"), IgdServiceKind::WanConnection, "http://192.168.1.1:5000//10.0.0.1/ctl", kIp},
      // The service type becomes a header value and an XML attribute.
      {service(kIp + "\" evil=\"1", "/ctl"), IgdServiceKind::WanConnection, "", ""},
      {service("urn:x:WANIPConnection:1\r\nX-Injected: 1", "/ctl"), IgdServiceKind::WanConnection, "", ""},
      {service(kIp, ""), IgdServiceKind::WanConnection, "", ""},
      {"<service><serviceType>" + kIp + "</serviceType><controlURL a=\"b\">/c</controlURL></service>",
       IgdServiceKind::WanConnection, "", ""},
      {"<service><serviceType>" + kIp + "</serviceType><controlURL>/c</controlURL>", IgdServiceKind::WanConnection,
       "", ""},
      {service(kIp, "/ip"), IgdServiceKind::Ipv6Firewall, "", ""},
  };
  for (const auto& c : cases) {
    auto found = pickIgdService(kDesc, c.body, c.kind);
    // An empty control URL in the row means that no service may be found. The message may
    // dereference found because gtest evaluates it only when the expectation fails, and then found
    // holds a service.
    if (*c.control == 0) {
      EXPECT_FALSE(found) << c.body << " -> " << found->controlUrl;
      continue;
    }
    // ASSERT leaves the test here, as the next lines dereference found.
    ASSERT_TRUE(found) << c.body;
    EXPECT_EQ(found->controlUrl, c.control);
    EXPECT_EQ(found->serviceType, c.type);
  }
}

// CR and LF are dropped rather than replaced; the space in the expected name is the one that
// followed them.
TEST(UpnpDescription, RouterNameShownWithoutControlsAndCutAtACharacter) {
  EXPECT_EQ(routerNameOf("<root><friendlyName>Heimrouter\r\n 7590</friendlyName></root>"), "Heimrouter 7590");
  // 127 bytes, then a two-byte character that the cut at 128 would split.
  const std::string name = std::string(127, 'a') + "\xc3\xa4" + "bc";
  // 127 + 2 bytes would make 129, so the whole character goes and 127 bytes remain.
  EXPECT_EQ(routerNameOf("<friendlyName>" + name + "</friendlyName>"), std::string(127, 'a'));
  // 126 + 2 bytes fill the 128 exactly, so the character stays and only "bc" is lost.
  EXPECT_EQ(routerNameOf("<friendlyName>" + std::string(126, 'a') + "\xc3\xa4" + "bc</friendlyName>"),
            std::string(126, 'a') + "\xc3\xa4");
  // A start tag with an attribute counts as no element, as in xmlElementText.
  EXPECT_EQ(routerNameOf("<friendlyName a=\"1\">x</friendlyName>"), "");
}

// The whole text must qualify, with nothing trimmed or cut: a trailing space spoils an address and
// "12a" is no id. Ids end at 65535, the largest 16-bit value, and "000001" is refused although its
// value would be in range. A refusal is an empty string.
TEST(UpnpAnswers, ExternalAddressOnlyAsIpv4LiteralPinholeIdOnlyAsNumber) {
  const struct {
    const char* text;
    const char* ip;
  } ips[] = {{"203.0.113.9", "203.0.113.9"}, {"", ""},           {"203.0.113.9 ", ""},
             {"::ffff:1.2.3.4", ""},         {"2001:db8::1", ""}, {"1.2.3.4\"><script>", ""},
             {"router.example", ""},         {"1.2.3", ""},       {"256.1.1.1", ""}};
  for (const auto& c : ips)
    EXPECT_EQ(externalIpOf(std::string("<NewExternalIPAddress>") + c.text + "</NewExternalIPAddress>"), c.ip)
        << c.text;
  const struct {
    const char* text;
    const char* id;
  } ids[] = {{"7", "7"}, {"65535", "65535"}, {"65536", ""}, {"", ""}, {"-1", ""}, {"12a", ""}, {"000001", ""}};
  for (const auto& c : ids)
    EXPECT_EQ(pinholeIdOf(std::string("<UniqueID>") + c.text + "</UniqueID>"), c.id) << c.text;
}

// The body ends by Content-Length, by the last chunk or, with neither, when the peer closes. Bytes
// beyond Content-Length are ignored, so "helloEXTRA" with length 5 gives "hello". Chunk sizes are
// hexadecimal ("A" is 10 bytes) and may carry an extension after a semicolon. Contradictory
// lengths, a chunk not followed by CRLF, and headers or bodies that are too long give no answer.
TEST(UpnpHttp, AnswerFramingAndLimits) {
  const struct {
    std::string raw;
    // Whether the peer has closed the connection, so that no more bytes can follow.
    bool ended;
    // The expected return value; when it is false, status and body must still be 0 and empty.
    bool complete;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", true, true, 200, "hello"},
      {"HTTP/1.1 200 OK\r\ncontent-length:5\r\n\r\nhel", true, false, 0, ""},
      {"HTTP/1.1 500 Internal Server Error\r\nCONTENT-LENGTH: 2\r\n\r\nab", false, true, 500, "ab"},
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nto the end", true, true, 200, "to the end"},
      {"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nnot yet at the end", false, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", true, true,
       200, "hello0123456789"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nab\r\n0\r\n\r\n", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\n", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(1025, 'x'), true, false, 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", true, false, 0, ""},
      {"ICY 200 OK\r\n\r\n", true, false, 0, ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(17000, 'x') + "\r\n\r\n", true, false, 0, ""},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so that a status left from the row before cannot pass for this one's.
    HttpResult out;
    // The body limit is 1024 bytes, which the row with 1025 passes by one.
    EXPECT_EQ(parseHttpAnswer(c.raw, 1024, c.ended, out), c.complete) << c.raw.substr(0, 80);
    EXPECT_EQ(out.status, c.status) << c.raw.substr(0, 80);
    EXPECT_EQ(out.body, c.body) << c.raw.substr(0, 80);
  }
}

namespace {

// A control endpoint on 127.0.0.1 that takes one request per connection,
// records it and sends the given answer (or nothing, while silent).
class SoapStandIn {
 public:
  // Listens on loopback port 0, so the system picks a free port, and reads that port back for
  // url(). The thread starts last, when the members it uses are all initialised, and serves a
  // single connection.
  explicit SoapStandIn(std::string answer, bool silent = false) : answer_(std::move(answer)), silent_(silent) {
    listener_ = vxnet::tcpListen(vxnet::SockAddr::loopbackV4(0), 4);
    port_ = vxnet::localAddress(listener_)->port();
    thread_ = std::thread([this] {
      vxnet::Socket c = vxnet::acceptConnection(listener_);
      if (c == vxnet::kInvalidSocket) return;
      char buffer[4096];
      for (;;) {
        long n = vxnet::receiveSome(c, buffer, sizeof buffer, 5000);
        if (n <= 0) break;
        request_.append(buffer, static_cast<std::size_t>(n));
        HttpResult parsed;
        // parseHttpAnswer reads only answers, so the request line is swapped for a status line and
        // the parser then tells whether headers and body are complete. Until the first CRLF has
        // arrived, find gives npos; min turns that into the size, and substr yields an empty
        // string instead of throwing.
        std::string asAnswer = "HTTP/1.1 200 OK" + request_.substr(std::min(request_.find("\r\n"), request_.size()));
        if (parseHttpAnswer(asAnswer, 1 << 20, false, parsed)) break;
      }
      // When silent, the connection is held open without a byte until stop_ is set, so the client
      // has to give up by itself instead of seeing a close.
      if (!silent_) vxnet::sendAll(c, answer_.data(), answer_.size(), 5000);
      while (silent_ && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      vxnet::closeSocket(c);
    });
  }
  ~SoapStandIn() {
    stop_ = true;
    vxnet::stopListener(listener_, [this] {
      if (thread_.joinable()) thread_.join();
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ctl/IPConn"; }
  const std::string& request() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  std::string answer_;
  bool silent_;
  std::atomic<bool> stop_{false};
  vxnet::Socket listener_ = vxnet::kInvalidSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  // Filled by the thread without a lock, so read it only after the join.
  std::string request_;
};

}  // namespace

TEST(UpnpSoap, RequestAsTheRouterExpectsItAndItsAnswer) {
  // The chunk sizes 1a, 36 and 1b are 26, 54 and 27 bytes. The end tag of NewExternalIPAddress is
  // split between the second and third chunk, so the address is found only if the chunks are
  // joined before the XML is read.
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1a\r\n<u:GetExternalIPAddressRes\r\n"
      "36\r\nponse><NewExternalIPAddress>198.51.100.20</NewExternal\r\n"
      "1b\r\nIPAddress></u:GetExternal..\r\n0\r\n\r\n";
  SoapStandIn router(answer);
  HttpResult r = soapCall(router.url(), kIp, "GetExternalIPAddress", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(externalIpOf(r.body), "198.51.100.20");
  const std::string& req = router.request();
  // The service type appears as the namespace here and, with "#" and the action, in the SOAPAction
  // header.
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
      "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetExternalIPAddress></s:Body></s:Envelope>";
  EXPECT_EQ(req.rfind("POST /ctl/IPConn HTTP/1.1\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"\r\n"),
            std::string::npos)
      << req;
  EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << req;
  // Everything after the blank line must equal the envelope, with no byte before or after it.
  EXPECT_EQ(req.substr(req.find("\r\n\r\n") + 4), body);
}

TEST(UpnpSoap, RefusedSilentAndFloodingRoutersGiveNoAnswer) {
  {
    // An error status with a complete body is still an answer: the 500 reaches the caller.
    SoapStandIn router("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 15\r\n\r\n<s:Fault></s:F>");
    EXPECT_EQ(soapCall(router.url(), kIp, "AddPortMapping", "").status, 500);
  }
  {
    // More than an answer may hold: no answer, and no unbounded read.
    SoapStandIn router("HTTP/1.1 200 OK\r\n\r\n" + std::string(200 * 1024, 'x'));
    // Without Content-Length the body would run to the close, but 204800 bytes pass the limit
    // first; status and partial body are both dropped.
    HttpResult r = soapCall(router.url(), kIp, "GetExternalIPAddress", "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.body.empty());
  }
  {
    // Takes the request but never answers, so the call must end by its own time limit.
    SoapStandIn router("", true);
    HttpResult r = soapCall(router.url(), kIp, "GetExternalIPAddress", "");
    EXPECT_EQ(r.status, 0);
  }
  // Refused without a connection: no plain http on an IPv4 literal, or a
  // service type that would break the header.
  for (const char* url : {"https://127.0.0.1:1/ctl", "http://localhost:1/ctl", "ftp://127.0.0.1/"})
    EXPECT_EQ(soapCall(url, kIp, "GetExternalIPAddress", "").status, 0) << url;
  // This endpoint would answer 200, so status 0 shows that the service type with a line break was
  // what stopped the call.
  SoapStandIn untouched("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(soapCall(untouched.url(), kIp + "\r\nX: 1", "GetExternalIPAddress", "").status, 0);
}

}  // namespace vxshell
