// Compatibility with the configuration server, the VIN rule, and the session token.
//
// A `Client` asks the configuration server for its release policy and turns the answer into
// a `VersionStatus`: the launcher's version, the newest release, the server's version,
// whether an update is available, where to get it, and whether this launcher may work with
// the server, or the error code saying why not. Make one client per request:
//
//   auto [client, err] = compat::NewClient(kServerBaseURL);
//   if (err) return err;                              // "invalid server URL", ...
//   compat::VersionStatus status = client.VersionStatus(ctx);
//   platform::Error why = client.EnsureCompatibility(ctx);  // the status's code, or none
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace compat {

inline constexpr std::string_view kInvalidServerURL = "invalid server URL";
inline constexpr std::string_view kServerMustUseHTTPS =
    "server must use HTTPS (HTTP is allowed only on loopback)";

struct VersionStatus {
  std::string Current;           // "current", always written
  std::string Latest;            // "latest", left out when empty
  std::string Server;            // "server", left out when empty
  bool Compatible = false;       // "compatible"
  bool UpdateAvailable = false;  // "update_available"
  std::string DownloadURL;       // "download_url", written even when empty
  std::string Error;             // "error", left out when empty
};

// The compact JSON form of a status, members in field order.
std::string ToJSON(const VersionStatus& status);

class Client {
 public:
  std::string Base;  // the base URL as passed, without trailing "/"
  std::shared_ptr<const platform::HttpClient> HTTP;
  std::string Component;  // "launcher"; "editor" is also understood

  // Asks the server, within 10 s and `ctx`, and never fails as a whole: every failure is a
  // code in the record's `Error`.
  compat::VersionStatus VersionStatus(const platform::Context& ctx) const;
  // No error when compatible; otherwise a new error whose whole text is the status's code.
  platform::Error EnsureCompatibility(const platform::Context& ctx) const;
};

platform::Result<Client> NewClient(std::string_view base_url);

inline constexpr std::string_view kVINRefused =
    "VIN must contain 17 Latin letters and digits, excluding I, O and Q";

// The VIN as typed, normalised: white space (as Unicode defines it) trimmed from both ends and
// upper-cased; it must then be 17 of A-H, J-N, P, R-Z and 0-9. Fails with kVINRefused.
platform::Result<std::string> VIN(std::string_view typed);

// A new session token: 43 characters of unpadded base64url encoding 32 random bytes.
platform::Result<std::string> Secret();

}  // namespace compat
