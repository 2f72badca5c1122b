/*
 * Fills the span from the system's preferred generator, in pieces whose length fits the ULONG that
 * BCryptGenRandom takes.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/random.h"

namespace platform {

Error FillRandom(std::span<std::byte> out) {
  while (!out.empty()) {
    // In a 64-bit build, 5000000000 bytes would go as 4294967295, then 705032705.
    const ULONG n =
        static_cast<ULONG>(std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max()));
    const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), n,
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Failure statuses are negative as NTSTATUS. They are not Win32 error codes, so the number
    // goes into the text and the kind is a generic I/O error.
    if (status < 0) {
      char text[64];
      std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lx",
                    static_cast<unsigned long>(status));
      return Error(text, std::make_error_code(std::errc::io_error));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace platform
