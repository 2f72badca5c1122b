// Whether an address names this machine's loopback interface, for every place that decides by
// the address whether a peer or a server is our own: the listener's address, the editor's page
// address, and the HTTPS client's choice to bypass a proxy.
#pragma once

#include <string_view>

namespace platform {

// True when `literal` is an IP address literal of the loopback network: IPv4 127.0.0.0/8, IPv6
// ::1, or an IPv4-mapped IPv6 address (::ffff:127.x.y.z) of it. An IPv6 literal may come in
// brackets, as in a URL. Names ("localhost"), zones ("%eth0") and the shortened or numeric IPv4
// forms a resolver would also take ("127.1", "2130706433") are not literals and give false.
bool IsLoopbackIp(std::string_view literal);

}  // namespace platform
