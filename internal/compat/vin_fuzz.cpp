// Feeds arbitrary text to the VIN rule: it must never crash; what it accepts is 17 characters
// of the VIN alphabet and is accepted again unchanged; what it refuses, it refuses with the
// rule's sentence.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "compat/compat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  auto [vin, err] = compat::VIN(typed);
  if (err) {
    if (err.Text() != compat::kVINRefused || !vin.empty()) std::abort();
    return 0;
  }
  if (vin.size() != 17) std::abort();
  for (char c : vin) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'Q';
    if (!digit && !letter) std::abort();
  }
  auto [again, again_err] = compat::VIN(vin);
  if (again_err || again != vin) std::abort();
  return 0;
}
