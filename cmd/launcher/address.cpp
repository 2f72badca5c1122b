// The rule the editor's first output line must meet to be the address the page goes to.
#include <algorithm>
#include <boost/url/parse.hpp>

#include "editor_output.h"

namespace app {
namespace {

constexpr std::size_t kShortestFragment = 32;

bool IsLoopback(const boost::urls::url_view& url) {
  using boost::urls::host_type;
  if (url.host_type() == host_type::ipv4) return url.host_ipv4_address().to_bytes()[0] == 127;
  if (url.host_type() != host_type::ipv6) return false;
  const boost::urls::ipv6_address ip = url.host_ipv6_address();
  if (ip.is_loopback()) return true;
  return ip.is_v4_mapped() && ip.to_bytes()[12] == 127;
}

}  // namespace

bool AcceptableAddress(std::string_view line) {
  auto parsed = boost::urls::parse_uri_reference(line);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string scheme = url.scheme();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return scheme == "http" && url.has_authority() && IsLoopback(url) && url.has_port() &&
         !url.port().empty() && url.has_fragment() && url.fragment().size() >= kShortestFragment &&
         !url.has_userinfo();
}

}  // namespace app
