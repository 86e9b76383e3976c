// Fuzz target for what a LAN device sends the gateway client: an SSDP answer,
// a device description, an HTTP answer and its SOAP body, all read from the
// same bytes. Checks the promises that callers rely on: a description URL
// only on the sender's address, a control URL only on the description's host
// and port, a shown router name without control characters within its
// length, an external address only as an IPv4 literal, a pinhole id only as
// a number, a body never above its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/address.h"
#include "streaming/connect/upnp.h"

namespace vxshell {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string location = ssdpGatewayLocation(text, "192.168.1.1");
  if (!location.empty()) {
    const std::string_view rest = std::string_view(location).substr(7);
    check(rest.substr(0, rest.find_first_of(":/")) == "192.168.1.1");
  }

  for (auto kind : {IgdServiceKind::WanConnection, IgdServiceKind::Ipv6Firewall}) {
    auto service = pickIgdService("http://192.168.1.1:5000/rootDesc.xml", text, kind);
    if (service) {
      check(service->controlUrl.rfind("http://192.168.1.1:5000/", 0) == 0);
      check(service->serviceType.find_first_of("\"<>& \r\n") == std::string::npos);
    }
  }
  isGatewayDescription(text);

  const std::string name = routerNameOf(text);
  check(name.size() <= 128);
  for (char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

  const std::string ip = externalIpOf(text);
  check(ip.empty() || (vxnet::isIpLiteral(ip) && ip.find(':') == std::string::npos));
  const std::string id = pinholeIdOf(text);
  check(id.empty() || (id.size() <= 5 && id.find_first_not_of("0123456789") == std::string::npos));

  for (bool ended : {false, true}) {
    HttpResult answer;
    if (parseHttpAnswer(text, 4096, ended, answer)) {
      check(answer.body.size() <= 4096 && answer.status >= 0 && answer.status <= 999);
      externalIpOf(answer.body);
    } else {
      check(answer.status == 0 && answer.body.empty());
    }
  }

  const std::size_t cut = text.find('\n');
  if (cut != std::string_view::npos) resolveControlUrl(text.substr(0, cut), text.substr(cut + 1));
  return 0;
}

}  // namespace vxshell
