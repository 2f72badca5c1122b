/*
 * Walks the arguments from left to right and overwrites the defaults in one result, which goes
 * back to the caller at the end of the flags, at a help request or at the first error. Values
 * stored before an error or a help request stay in that result, so callers must look at the
 * outcome first.
 */
#include "flags.h"

namespace app {

ParsedFlags ParseFlags(std::span<const std::string_view> args) {
  ParsedFlags parsed;
  auto fail = [&](std::string message) {
    parsed.outcome = ParsedFlags::kError;
    parsed.error = std::move(message);
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty argument and a lone "-" are too short to be flags, so they end parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags and is consumed
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first "=" only: "-backups=/b=c" gives the name "backups" and the value "/b=c".
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      parsed.outcome = ParsedFlags::kHelp;
      return parsed;
    }
    std::string* target = name == "listen"    ? &parsed.flags.listen
                          : name == "backups" ? &parsed.flags.backups
                                              : nullptr;
    if (target == nullptr) return fail("flag provided but not defined: -" + std::string(name));
    if (!has_value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next argument even if it starts with a dash, and steps over it.
      value = args[++i];
    }
    *target = std::string(value);
  }
  return parsed;
}

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n"
         "  -backups string\n"
         "    \toptional backup directory for the editor\n"
         "  -listen string\n"
         "    \tloopback UI address (default \"127.0.0.1:0\")\n";
}

}  // namespace app
