// The launcher's command line: "-listen" and "-backups".
//
// A flag is a dash (or two), its name and its value, as two arguments or joined by "=".
// Parsing stops at the first argument that is not a flag, or after "--"; what follows is
// ignored. "-h" and "-help" ask for the usage text.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace app {

struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string backups;
};

struct ParsedFlags {
  enum Outcome { kRun, kHelp, kError };
  Outcome outcome = kRun;
  Flags flags;
  std::string error;  // the one-line complaint, for kError
};

ParsedFlags ParseFlags(std::span<const std::string_view> args);

// Lists the flags alphabetically with their usage texts and the default of -listen.
std::string Usage(std::string_view program);

}  // namespace app
