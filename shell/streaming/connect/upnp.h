// The client of the home router's Internet Gateway Device: SSDP discovery,
// the device description, and the SOAP actions of the WAN connection service
// (port mappings, external address) and of the IPv6 firewall service
// (pinholes). Every call blocks; callers run them on worker threads and do
// the logging. Nothing here writes a log line.
//
// Everything a device on the LAN sends is taken as hostile: datagrams,
// descriptions and answers have bounded sizes, the XML is read by plain text
// search (no recursion, no entity expansion), and a text reaches a URL,
// a header or a caller only after its check:
// - the description URL (SSDP LOCATION) must be plain http:// on an IPv4
//   literal equal to the address the answer came from;
// - a control URL must resolve to the description's own host and port, with
//   a path of printable characters;
// - a service type must look like "urn:..." (letters, digits, ":._-");
// - the external address must parse as an IPv4 literal, a pinhole id must
//   be a decimal number of 0 to 65535;
// - the router's name is cut to 128 bytes at a character boundary and
//   loses its control characters.
// Descriptions and answers are fetched without following redirects.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/httpclient.h"

namespace vxshell {

// One control endpoint of a device description.
struct IgdService {
  std::string controlUrl;    // absolute, on the description's host and port
  std::string serviceType;   // exactly as the description gives it (the SOAP namespace)
  std::string localAddress;  // our IPv4 address toward the router; empty for the IPv6 firewall
};

// --- the texts of the protocol (portable, no network) -----------------------

// The text of the first element <name>text</name> (name matched without
// regard to case, no attributes, no child element or CDATA); "" when absent.
// The text is returned raw, without decoding references.
std::string xmlElementText(std::string_view xml, std::string_view name);

// The absolute control URL: an absolute one unchanged, else joined to the
// origin of the description URL.
std::string resolveControlUrl(std::string_view descriptionUrl, std::string_view controlUrl);

// The description URL of one SSDP answer that came from senderIp: the
// LOCATION value when the answer names a gateway or its WAN connection and the
// URL is a plain http:// URL on that very address; "" otherwise.
std::string ssdpGatewayLocation(std::string_view datagram, std::string_view senderIp);

// The first qualifying service of a device description: the WAN connection
// (WANIPConnection or WANPPPConnection, whichever comes first) or the IPv6
// firewall. Its control URL resolved and kept on the description's host and
// port; nullopt when no block qualifies. localAddress is left empty.
enum class IgdServiceKind { WanConnection, Ipv6Firewall };
std::optional<IgdService> pickIgdService(std::string_view descriptionUrl, std::string_view description,
                                         IgdServiceKind kind);

// True when the description names an Internet Gateway Device.
bool isGatewayDescription(std::string_view description);
// The description's friendlyName as it may be shown (see above).
std::string routerNameOf(std::string_view description);
// NewExternalIPAddress of an answer when it is an IPv4 literal, else "".
std::string externalIpOf(std::string_view answer);
// UniqueID of an AddPinhole answer when it is a number of 0 to 65535, else "".
std::string pinholeIdOf(std::string_view answer);

// The SOAP 1.1 request body of one action with its argument XML.
std::string soapEnvelope(std::string_view serviceType, std::string_view action, std::string_view argumentXml);

// An HTTP/1.1 response as it arrived so far: status and body (Content-Length,
// chunked, or up to the end of the connection once `ended`). False when the
// bytes are no complete response within the limits (head 16 KiB, body
// maxBody); out then holds status 0 and an empty body.
bool parseHttpAnswer(std::string_view raw, std::size_t maxBody, bool ended, HttpResult& out);

// --- the network ------------------------------------------------------------

// SSDP search for gateways: the distinct description URLs that answered
// within windowMs, in the order of their first answer; discovery ends 250 ms
// after the first one. Empty when none answered or no socket opened.
std::vector<std::string> discoverIgd(int windowMs);

// POST of one SOAP action to a control URL (plain http:// on an IPv4
// literal); status 0 when no response arrived or the URL is refused.
HttpResult soapCall(const std::string& controlUrl, const std::string& serviceType, const std::string& action,
                    const std::string& argumentXml);

// The gateway as one process (or one test) sees it: each service is looked up
// once, on first use, and the result (a failure too) is kept. Concurrent first
// callers wait for the one lookup. The port-mapping and pinhole calls do
// nothing (false, "", no request) without their service.
class UpnpGateway {
 public:
  explicit UpnpGateway(int discoveryWindowMs = 3000) : windowMs_(discoveryWindowMs) {}

  std::optional<IgdService> findIgd();
  std::optional<IgdService> findIpv6FirewallService();
  // The router's name from the first gateway description read; "" before.
  std::string routerName();

  // protocol "TCP" or "UDP"; external and internal port equal, no lease end.
  bool addPortMapping(int port, const std::string& protocol, const std::string& description);
  void deletePortMapping(int port, const std::string& protocol);
  std::string getExternalIp();
  // A pinhole for 86400 s; its UniqueID, or "" when none was made.
  std::string addPinhole(const std::string& ipv6, int port, const std::string& protocol);
  void deletePinhole(const std::string& uniqueId);

 private:
  struct Lookup {
    std::once_flag once;
    std::optional<IgdService> service;
  };
  void lookup(IgdServiceKind kind, Lookup& into);

  int windowMs_;
  Lookup wan_;
  Lookup firewall_;
  std::mutex nameMutex_;
  std::string routerName_;
};

// The process's gateway (discovery window 3000 ms).
UpnpGateway& upnpGateway();

}  // namespace vxshell
