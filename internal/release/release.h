// Release policies, the launcher's own version, and the version rules.
//
// A release policy says which product and release it describes, which protocol and bundle
// format numbers its issuer speaks, the oldest accepted and newest available launcher and
// editor versions, the issuer's capabilities and where releases are downloaded. The launcher
// carries one built in (`Current`); the configuration server sends another. Both are read by
// `ReadPolicy` and judged by `Policy::Valid` and `Policy::Check`.
//
//   release::Policy server;
//   if (release::ReadPolicy(body, &server) || !server.Valid()) ... // "compatibility_invalid"
//   platform::Error err = server.Check("launcher", release::CurrentVersion(), 1, 1);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace release {

// Error codes of the compatibility rules; each failure is a fresh error whose whole text is
// one of these.
inline constexpr std::string_view kCompatibilityInvalid = "compatibility_invalid";
inline constexpr std::string_view kClientUpdateRequired = "client_update_required";
inline constexpr std::string_view kIncompatibleProtocol = "incompatible_protocol";
inline constexpr std::string_view kServerUpdateRequired = "server_update_required";
inline constexpr std::string_view kCompatibilityUnavailable = "compatibility_unavailable";

struct Policy {
  std::string Product;                // "product"
  std::string Version;                // "version"
  std::int32_t Protocol = 0;          // "api_protocol"
  std::int32_t Bundle = 0;            // "bundle_format"
  std::string MinLauncher;            // "min_launcher"
  std::string MinEditor;              // "min_editor"
  std::string LatestLauncher;         // "latest_launcher"
  std::string LatestEditor;           // "latest_editor"
  std::vector<std::string> Features;  // "features"
  std::string DownloadURL;            // "download_url"

  // The seven validity tests, in order; no reason is given.
  bool Valid() const;
  // Whether `component` ("launcher" or "editor") at `version`, speaking `protocol` and
  // `bundle`, may work with this policy's issuer: no error, or "compatibility_invalid",
  // "client_update_required" or "incompatible_protocol".
  platform::Error Check(std::string_view component, std::string_view version, std::int32_t protocol,
                        std::int32_t bundle) const;
};

// Reads the first JSON value of `text` into `*out` (which must be fresh) by the policy
// document format. `*consumed`, when given, receives the bytes the value took; anything after
// it is not looked at.
platform::Error ReadPolicy(std::string_view text, Policy* out, std::size_t* consumed = nullptr);

// The built-in policy document, byte for byte as it was built in (what a stand-in server
// serves as its own); empty when the build carries none.
std::string_view BuiltInPolicyText();

// The built-in policy. Reading it cannot fail in a sound build; if it does, the program ends
// with a fatal error naming the reader's message.
Policy Current();

// The launcher's own version, the built-in policy's "version". Fixed on first use; call it
// once at start so that a faulty build fails at once.
const std::string& CurrentVersion();

// True when `version` matches the version grammar as a whole: three dot-separated parts,
// each "0" or one to nine ASCII digits not starting with 0.
bool ValidVersion(std::string_view version);

// Orders two versions part by part: -1, 0 or 1. Fails with "compatibility_invalid" (and 0)
// when either breaks the grammar.
platform::Result<int> Compare(std::string_view a, std::string_view b);

}  // namespace release
