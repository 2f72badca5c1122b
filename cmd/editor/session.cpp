/*
 * Turns the command line and two variables' values into a Session, checking arguments, session and
 * version in that order and returning an error at the first that fails.
 */
#include "session.h"

#include "compat/compat.h"
#include "platform/json.h"
#include "release/release.h"

namespace editor {

platform::Result<Session> ReadSession(const std::vector<std::string_view>& args,
                                      std::optional<std::string_view> session,
                                      std::optional<std::string_view> version) {
  Session out;
  // No arguments pass both branches and leave backupDir empty; "--backups" alone or with an empty
  // folder ends in the usage error.
  if (args.size() == 2 && args[0] == "--backups" && !args[1].empty()) {
    out.backupDir = args[1];
  } else if (!args.empty()) {
    return {{}, platform::Error("usage: vk7r-editor [--backups DIR]")};
  }
  if (!session) return {{}, platform::Error("VK7R_CONFIG_SESSION is not set")};
  std::string vin;
  const platform::json::Field fields[] = {{"vin", &vin}};
  std::size_t used = 0;
  platform::Error err =
      platform::json::Read(*session, fields, platform::json::kRefuseUnknown, &used);
  // Comparing with the re-encoded object catches what parsing may let through: {"vin": "..."} with
  // a space encodes without it and so differs.
  auto [normal, vin_err] = compat::VIN(vin);
  // Exactly what the launcher writes: nothing less, nothing more, nothing spelled otherwise.
  if (err || vin_err || normal != vin || platform::json::Encode({{"vin", vin}}) != *session) {
    return {{}, platform::Error("VK7R_CONFIG_SESSION is not a session: " + std::string(*session))};
  }
  out.vin = vin;
  if (!version || !release::ValidVersion(*version)) {
    return {{}, platform::Error("VK7R_CONFIG_LAUNCHER_VERSION is not a version")};
  }
  out.launcherVersion = *version;
  return {out, {}};
}

}  // namespace editor
