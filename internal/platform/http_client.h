// A minimal HTTPS client: one GET at a time, nothing of our own added to the request.
//
// Redirects are never followed (the redirect itself is the answer), no cookies are kept,
// server certificates are verified against the system's trust store, and the system's proxy
// settings are honoured (POSIX: the standard proxy environment variables; Windows: the user's
// proxy settings, through WinHTTP) except for loopback addresses, which are always reached
// directly. Only "http" and "https" addresses are spoken.
//
//   auto client = platform::NewHttpClient({.total_limit = 180s});
//   auto [answer, err] = client->Get(ctx, "https://host/v1/version", 16384, {});
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

struct HttpAnswer {
  int status = 0;
  // At most the first `max_body` bytes of the body.
  std::string body;
};

struct HttpClientOptions {
  // Bounds each request as a whole: connecting, sending, waiting and reading the body.
  std::chrono::steady_clock::duration total_limit = std::chrono::seconds(180);
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends "GET `url`" and returns the answer's status and up to `max_body` bytes of its body;
  // the rest of the body is not read. Reading also stops, as a success, as soon as `enough`
  // (when given) says the bytes so far are all the caller needs, so whatever a server does
  // after that cannot fail the request. Fails when the request cannot be formed or sent, the
  // answer does not arrive, `ctx` ends (the exchange stops at once), or the total limit passes.
  virtual Result<HttpAnswer> Get(
      const Context& ctx, std::string_view url, std::size_t max_body,
      const std::function<bool(std::string_view body)>& enough) const = 0;
};

// Safe to share between threads; each Get is independent of the others.
std::shared_ptr<const HttpClient> NewHttpClient(HttpClientOptions options);

}  // namespace platform
