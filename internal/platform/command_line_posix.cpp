/*
 * Copies arguments and environment values into owned strings, bytes unchanged.
 */
#include <cstdlib>

#include "platform/command_line.h"

namespace platform {

std::vector<std::string> Args(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> Getenv(std::string_view name) {
  // getenv needs a NUL-terminated name, which a view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return value;
}

}  // namespace platform
