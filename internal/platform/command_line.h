// The program's own command line and environment variables, as UTF-8.
//
// The Windows C runtime hands `main` its arguments, and `getenv` its values, in the ANSI code
// page: letters outside it are lost (Cyrillic on a western system, and, before Windows 10
// 1903, every letter outside the code page whatever the manifest asks for). These read the
// system's wide originals instead.
//
//   int main(int argc, char** argv) {
//     const std::vector<std::string> args = platform::Args(argc, argv);  // args[0]: the program
//     std::optional<std::string> session = platform::Getenv("VK7R_CONFIG_SESSION");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The program's arguments, its name first. POSIX: argv as it is. Windows: the wide command
// line, split by the C runtime's rules (argc and argv are not used).
std::vector<std::string> Args(int argc, char** argv);

// The value of the environment variable `name` (Windows: in any letter case), or nothing when
// it is not set.
std::optional<std::string> Getenv(std::string_view name);

}  // namespace platform
