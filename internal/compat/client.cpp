#include <algorithm>
#include <array>
#include <boost/url.hpp>
#include <string>
#include <string_view>

#include "compat/client_internal.h"
#include "compat/compat.h"
#include "platform/json.h"
#include "release/release.h"

namespace compat {
namespace {

// The only base paths the configuration server is published under; anything else is far more
// likely a typo in the build setting than a server we know how to talk to.
constexpr std::array<std::string_view, 6> kBasePaths = {
    "", "/", "/api/vk7r", "/api/vk7r/", "/api/vk7r-config", "/api/vk7r-config/"};

constexpr std::string_view kComponent = "launcher";
constexpr std::string_view kEditorComponent = "editor";
constexpr std::string_view kVersionPath = "/v1/version";
constexpr std::string_view kRequiredFeature = "config-audit-v1";
// Enough for any real policy; a larger answer is not a policy we would accept anyway.
constexpr std::size_t kMaxPolicyBytes = 16384;
// This launcher's own API protocol and bundle format numbers.
constexpr std::int32_t kProtocol = 1;
constexpr std::int32_t kBundle = 1;

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return out;
}

enum class UrlVerdict { kOk, kInvalid, kNotHttps };

UrlVerdict JudgeBaseURL(std::string_view text) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return UrlVerdict::kInvalid;
  const boost::urls::url_view& url = *parsed;
  // "Host part" means host and port together, read as download addresses are read: an
  // address with a port but no host name gets past here and fails when it is asked.
  if (url.encoded_host_and_port().empty() || url.has_userinfo() || !url.encoded_query().empty() ||
      !url.encoded_fragment().empty()) {
    return UrlVerdict::kInvalid;
  }
  std::string path = url.path();
  if (std::find(kBasePaths.begin(), kBasePaths.end(), path) == kBasePaths.end()) {
    return UrlVerdict::kInvalid;
  }

  std::string scheme = ToLower(url.scheme());
  if (scheme == "https") return UrlVerdict::kOk;
  // Plain HTTP only to this machine, where nobody can read or change the answer on the way;
  // a name such as "localhost" could be resolved elsewhere, so only the literals count.
  // Encoded, so that "127.0.0.%31" is not taken for "127.0.0.1".
  std::string host(url.encoded_host_address());
  if (scheme == "http" && (host == "127.0.0.1" || host == "::1")) return UrlVerdict::kOk;
  return UrlVerdict::kNotHttps;
}

}  // namespace

platform::Result<Client> NewClient(std::string_view base_url) {
  UrlVerdict verdict = UrlVerdict::kInvalid;
  try {
    verdict = JudgeBaseURL(base_url);
  } catch (const std::exception&) {
    verdict = UrlVerdict::kInvalid;
  }
  switch (verdict) {
    case UrlVerdict::kInvalid:
      return {{}, platform::Error(std::string(kInvalidServerURL))};
    case UrlVerdict::kNotHttps:
      return {{}, platform::Error(std::string(kServerMustUseHTTPS))};
    case UrlVerdict::kOk:
      break;
  }

  Client client;
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  client.Base = std::string(base);
  client.HTTP = platform::NewHttpClient({.total_limit = std::chrono::minutes(3)});
  client.Component = std::string(kComponent);
  return {std::move(client), {}};
}

namespace internal {

VersionStatus BuildVersionStatus(const Client& client, const platform::Context& ctx,
                                 platform::Context::Clock::duration limit) {
  VersionStatus status;
  status.Current = release::CurrentVersion();
  status.DownloadURL = release::Current().DownloadURL;

  if (!client.HTTP) {
    status.Error = std::string(release::kCompatibilityUnavailable);
    return status;
  }
  // Dropping the derived context at return releases its deadline on every path.
  platform::Context bounded = ctx.WithTimeout(limit);
  auto [answer, err] =
      client.HTTP->Get(bounded, client.Base + std::string(kVersionPath), kMaxPolicyBytes,
                       // Only the first JSON value counts; whatever the server does after it
                       // (stall, break off) changes nothing.
                       [](std::string_view body) { return !platform::json::NeedsMoreInput(body); });
  // A redirect is an answer too, but not one we may trust to lead to the same server.
  if (err || answer.status != 200) {
    status.Error = std::string(release::kCompatibilityUnavailable);
    return status;
  }

  release::Policy policy;
  if (release::ReadPolicy(answer.body, &policy) || !policy.Valid()) {
    status.Error = std::string(release::kCompatibilityInvalid);
    return status;
  }
  status.Server = policy.Version;
  status.Latest =
      client.Component == kEditorComponent ? policy.LatestEditor : policy.LatestLauncher;
  status.DownloadURL = policy.DownloadURL;
  // A launcher newer than the newest release (a test build, say) is not asked to update.
  auto [order, compare_err] = release::Compare(status.Current, status.Latest);
  status.UpdateAvailable = !compare_err && order == -1;

  if (platform::Error verdict =
          policy.Check(client.Component, status.Current, kProtocol, kBundle)) {
    status.Error = verdict.Text();
    return status;
  }
  if (std::find(policy.Features.begin(), policy.Features.end(), kRequiredFeature) ==
      policy.Features.end()) {
    status.Error = std::string(release::kServerUpdateRequired);
    return status;
  }
  status.Compatible = true;
  return status;
}

}  // namespace internal

VersionStatus Client::VersionStatus(const platform::Context& ctx) const {
  return internal::BuildVersionStatus(*this, ctx, internal::kStatusLimit);
}

platform::Error Client::EnsureCompatibility(const platform::Context& ctx) const {
  compat::VersionStatus status = VersionStatus(ctx);
  if (status.Compatible) return {};
  return platform::Error(status.Error);
}

std::string ToJSON(const VersionStatus& status) {
  platform::json::Writer w;
  w.BeginObject();
  w.Key("current").String(status.Current);
  if (!status.Latest.empty()) w.Key("latest").String(status.Latest);
  if (!status.Server.empty()) w.Key("server").String(status.Server);
  w.Key("compatible").Bool(status.Compatible);
  w.Key("update_available").Bool(status.UpdateAvailable);
  w.Key("download_url").String(status.DownloadURL);
  if (!status.Error.empty()) w.Key("error").String(status.Error);
  w.EndObject();
  return w.Take();
}

}  // namespace compat
