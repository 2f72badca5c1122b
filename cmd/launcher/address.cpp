// The rule the editor's first output line must meet to be the address the page goes to.
#include <algorithm>
#include <array>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <optional>

#include "editor_output.h"
#include "platform/loopback.h"

namespace app {
namespace {

constexpr std::size_t kShortestFragment = 32;

// The port a run of digits names, 1 to 65535 (leading zeros count for nothing, as a browser
// reads them); 0 for none. Boost.URL's own number wraps past 16 bits.
unsigned PortNumber(std::string_view digits) {
  unsigned port = 0;
  for (char c : digits) {
    port = port * 10 + static_cast<unsigned>(c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

// The IP address a URL's host names, as 16 bytes (IPv4 in its IPv4-mapped form, which reaches
// the same socket), and its port.
struct Endpoint {
  std::array<unsigned char, 16> ip{};
  unsigned port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::optional<Endpoint> EndpointOf(const boost::urls::url_view& url) {
  using boost::urls::host_type;
  Endpoint e{.port = PortNumber(url.port())};
  if (url.host_type() == host_type::ipv4) {
    e.ip = boost::urls::ipv6_address(url.host_ipv4_address()).to_bytes();
  } else if (url.host_type() == host_type::ipv6) {
    e.ip = url.host_ipv6_address().to_bytes();
  } else {
    return std::nullopt;
  }
  return e;
}

}  // namespace

bool AcceptableAddress(std::string_view line, std::string_view launcher_origin) {
  auto parsed = boost::urls::parse_uri_reference(line);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string scheme = url.scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (!(scheme == "http" && url.has_authority() && platform::IsLoopbackIp(url.encoded_host()) &&
        url.has_port() && PortNumber(url.port()) != 0 && url.has_fragment() &&
        url.fragment().size() >= kShortestFragment && !url.has_userinfo())) {
    return false;
  }
  // The launcher's own page is no editor: the page would stay where it is and take the
  // editor's token for its own.
  auto own = boost::urls::parse_uri(launcher_origin);
  return !own || EndpointOf(*own) != EndpointOf(url);
}

}  // namespace app
