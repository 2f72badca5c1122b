/*
 * Tries the text as IPv4 first, then as IPv6 without its brackets; whatever parses as neither is
 * not loopback.
 */
#include "platform/loopback.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace platform {

bool IsLoopbackIp(std::string_view literal) {
  if (auto v4 = boost::urls::parse_ipv4_address(literal)) return v4->is_loopback();
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  auto v6 = boost::urls::parse_ipv6_address(literal);
  if (!v6) return false;
  // Byte 12 of a mapped address is the first IPv4 octet.
  return v6->is_loopback() || (v6->is_v4_mapped() && v6->to_bytes()[12] == 127);
}

}  // namespace platform
