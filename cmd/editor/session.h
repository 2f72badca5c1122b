// What the launcher hands the editor: the session (the car's VIN), the launcher's version and
// an optional backup folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace editor {

struct Session {
  std::string vin;
  std::string launcherVersion;
  std::string backupDir;  // empty when none was given
};

// Reads the command line (nothing, or "--backups" and a folder) and the two variables'
// values (absent ones as nullopt). The session must be exactly the compact JSON object
// {"vin":"..."} holding a normalised VIN, and the version a version of the launcher's form.
platform::Result<Session> ReadSession(const std::vector<std::string_view>& args,
                                      std::optional<std::string_view> session,
                                      std::optional<std::string_view> version);

}  // namespace editor
