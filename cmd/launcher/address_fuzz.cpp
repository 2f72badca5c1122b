// Feeds arbitrary lines to the address rule, as an editor's first line would arrive: it must
// never crash, and what it accepts must look like a loopback page address with a token.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "editor_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!app::AcceptableAddress(line, "http://127.0.0.1:8080")) return 0;
  std::string scheme(line.substr(0, 7));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://") std::abort();
  // No white space or control character survives the URL grammar.
  for (unsigned char c : line) {
    if (c <= ' ' || c == 0x7f) std::abort();
  }
  const std::string_view authority = line.substr(7, line.find_first_of("/?#", 7) - 7);
  if (authority.find('@') != std::string_view::npos) std::abort();
  if (!authority.starts_with("127.") && !authority.starts_with("[")) std::abort();
  const std::size_t hash = line.find('#');
  if (hash == std::string_view::npos || size - hash - 1 < 32) std::abort();
  return 0;
}
