// Feeds arbitrary bodies to Decode, as the login route would: it must never crash, and it
// must either fill the record or fail with the "invalid_request" code.
#include <cstdint>
#include <cstdlib>

#include "localweb/server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  localweb::Request r;
  r.body.assign(reinterpret_cast<const char*>(data), std::min(size, localweb::kMaxBody));
  r.body_too_large = size > localweb::kMaxBody;
  std::string vin;
  const platform::json::Field fields[] = {{"vin", &vin}};
  localweb::ResponseWriter w;
  platform::Error err = localweb::Decode(w, r, fields);
  if (err && !err.Text().starts_with("invalid_request")) std::abort();
  if (!err && r.body_too_large) std::abort();
  return 0;
}
