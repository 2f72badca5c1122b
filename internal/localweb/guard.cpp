// The request guard and the listener's address rules: everything that decides whether a
// request may reach a route, kept apart from the networking code.
#include <boost/url/grammar/ci_string.hpp>

#include "localweb/server.h"

namespace localweb {
namespace {

struct SecurityHeader {
  std::string_view name;
  std::string_view value;
};

constexpr SecurityHeader kSecurityHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
};

// Equal length and bytes, in a time that does not depend on where the texts differ, so the
// token cannot be guessed one character at a time.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.DeleteHeader("Content-Length");
  w.SetStatus(status);
  w.Write(text);
  w.Write("\n");
  return false;
}

}  // namespace

bool Server::Guard(const Request& r, ResponseWriter& w) const {
  for (const SecurityHeader& h : kSecurityHeaders) w.SetHeader(h.name, h.value);

  // Naming the server by its exact listening address shuts out DNS rebinding: a page served
  // under another name that resolves to loopback cannot reach us.
  if (r.host != Listener->Addr()) return Refuse(w, 403, "invalid host");
  if (std::string_view origin = r.Header("Origin"); !origin.empty() && origin != Origin) {
    return Refuse(w, 403, "invalid origin");
  }
  if (r.path.starts_with("/api/")) {
    if (!ConstantTimeEquals(r.Header("X-Session-Token"), Token)) {
      return Refuse(w, 403, "invalid session");
    }
    if (r.method != "POST") {
      // A 405 names the methods the resource takes.
      w.SetHeader("Allow", "POST");
      return Refuse(w, 405, "POST required");
    }
    // A JSON body cannot be sent cross-origin without a preflight, unlike form types.
    if (r.Header("Content-Type") != "application/json") return Refuse(w, 415, "JSON required");
  }
  return true;
}

platform::Error SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  auto fail = [&](std::string_view why) {
    return platform::Error("address " + std::string(hostport) + ": " + std::string(why));
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  std::size_t open_from = 0;   // where a stray '[' is looked for
  std::size_t close_from = 0;  // where a stray ']' is looked for
  if (hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    }
    h = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  *host = std::string(h);
  *port = std::string(hostport.substr(colon + 1));
  return {};
}

}  // namespace localweb
