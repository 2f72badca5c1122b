#include <array>
#include <cstddef>

#include "compat/compat.h"
#include "platform/random.h"

namespace compat {
namespace {

// RFC 4648 section 5: safe in URLs and file names, so the token can sit in the page
// address fragment unescaped.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64Url(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::byte b : bytes) {
    acc = (acc << 8) | std::to_integer<std::uint32_t>(b);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kBase64Url[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kBase64Url[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace

platform::Result<std::string> Secret() {
  std::array<std::byte, 32> bytes;
  if (platform::Error err = platform::FillRandom(bytes)) return {"", err};
  return {EncodeBase64Url(bytes), {}};
}

}  // namespace compat
