#include "release/release.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <utility>

#include "platform/json.h"

namespace release {
namespace internal {
// Generated at build time from policy.json; see CMakeLists.txt.
std::span<const std::pair<std::string_view, std::string_view>> BuiltInFiles();
}  // namespace internal

namespace {

constexpr std::string_view kProduct = "vk7r-config";

platform::Error Code(std::string_view code) { return platform::Error(std::string(code)); }

// Splits a version into its three parts. Each part is at most nine digits, so it always fits
// in 32 bits.
bool ParseVersion(std::string_view text, std::int32_t (&parts)[3]) {
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at == text.size() || text[at] != '.') return false;
      ++at;
    }
    const std::size_t start = at;
    std::int32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 9) {
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    parts[i] = value;
  }
  // A tenth digit, a fourth part or anything else left over breaks the grammar.
  return at == text.size();
}

bool ValidDownloadUrl(std::string_view text) {
  try {
    auto url = boost::urls::parse_uri(text);
    if (!url) return false;
    // has_userinfo is true even for a bare "@", which must be refused too.
    return boost::urls::grammar::ci_is_equal(url->scheme(), "https") &&
           !url->encoded_host_and_port().empty() && !url->has_userinfo();
  } catch (const std::exception&) {
    return false;
  }
}

// Minimum is not newer than latest, and both are versions.
bool Ordered(std::string_view minimum, std::string_view latest) {
  auto [order, err] = Compare(minimum, latest);
  return !err && order <= 0;
}

}  // namespace

bool Policy::Valid() const {
  return Product == kProduct && Protocol >= 1 && Bundle >= 1 && ValidVersion(Version) &&
         Ordered(MinLauncher, LatestLauncher) && Ordered(MinEditor, LatestEditor) &&
         ValidDownloadUrl(DownloadURL);
}

platform::Error Policy::Check(std::string_view component, std::string_view version,
                              std::int32_t protocol, std::int32_t bundle) const {
  if (!Valid()) return Code(kCompatibilityInvalid);
  std::string_view minimum;
  if (component == "editor") {
    minimum = MinEditor;
  } else if (component == "launcher") {
    minimum = MinLauncher;
  } else {
    return Code(kClientUpdateRequired);
  }
  // The version is judged before the numbers: a client that is both too old and speaks
  // another protocol is told to update.
  auto [order, err] = Compare(version, minimum);
  if (err || order < 0) return Code(kClientUpdateRequired);
  if (protocol != Protocol || bundle != Bundle) return Code(kIncompatibleProtocol);
  return {};
}

platform::Error ReadPolicy(std::string_view text, Policy* out, std::size_t* consumed) {
  const platform::json::Field fields[] = {
      {"product", &out->Product},
      {"version", &out->Version},
      {"api_protocol", &out->Protocol},
      {"bundle_format", &out->Bundle},
      {"min_launcher", &out->MinLauncher},
      {"min_editor", &out->MinEditor},
      {"latest_launcher", &out->LatestLauncher},
      {"latest_editor", &out->LatestEditor},
      {"features", &out->Features},
      {"download_url", &out->DownloadURL},
  };
  return platform::json::Read(text, fields, platform::json::kIgnoreUnknown, consumed);
}

std::string_view BuiltInPolicyText() {
  for (const auto& [path, bytes] : internal::BuiltInFiles()) {
    if (path == "policy.json") return bytes;
  }
  return {};
}

Policy Current() {
  // The document is part of the program, so it is read once; a failure means a faulty build
  // and nothing could run correctly after it. The end is immediate: other threads may be
  // running, and exit's destructors and handlers would run under them.
  static const Policy policy = [] {
    for (const auto& [path, bytes] : internal::BuiltInFiles()) {
      if (path != "policy.json") continue;
      Policy p;
      if (platform::Error err = ReadPolicy(bytes, &p)) {
        std::fprintf(stderr, "release: built-in policy.json: %s\n", err.Text().c_str());
        std::_Exit(1);
      }
      return p;
    }
    std::fprintf(stderr, "release: built-in policy.json is missing\n");
    std::_Exit(1);
  }();
  return policy;
}

const std::string& CurrentVersion() {
  static const std::string version = Current().Version;
  return version;
}

bool ValidVersion(std::string_view version) {
  std::int32_t parts[3];
  return ParseVersion(version, parts);
}

platform::Result<int> Compare(std::string_view a, std::string_view b) {
  std::int32_t x[3], y[3];
  if (!ParseVersion(a, x) || !ParseVersion(b, y)) return {0, Code(kCompatibilityInvalid)};
  for (int i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return {x[i] < y[i] ? -1 : 1, {}};
  }
  return {0, {}};
}

}  // namespace release
