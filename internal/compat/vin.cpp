#include <regex>

#include "compat/compat.h"

namespace compat {
namespace {

const std::regex kVINPattern("^[A-HJ-NPR-Z0-9]{17}$");

// Unicode's White_Space characters, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view Trim(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

}  // namespace

platform::Result<std::string> VIN(std::string_view typed) {
  std::string vin(Trim(typed));
  for (char& c : vin) {
    // Unicode upper-cases two non-ASCII letters to ASCII ones: dotless i to I and long s to S.
    // Neither is a letter of a VIN, so every non-ASCII character is refused as it stands
    // (the pattern below takes ASCII only) rather than upper-cased into one.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!std::regex_match(vin, kVINPattern)) return {{}, platform::Error(std::string(kVINRefused))};
  return {vin, {}};
}

}  // namespace compat
