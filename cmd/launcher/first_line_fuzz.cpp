// Feeds the first-line reader an output that arrives in pieces the input chooses, and checks
// what it returns against a plain reading of the rule: the text before the first line feed
// (without a carriage return right before it), when the line and its end fit into 65,536
// bytes; a last line without a line feed when the output ends first; nothing otherwise.
//
// Input: one flag byte (bit 0: the output fails instead of ending), then pieces, each a
// header byte and its bytes: below 0x80, (header + 1) literal bytes follow; from 0x80, one
// byte follows, repeated ((header & 0x7f) + 1) * 64 times, so that long lines are cheap.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "chunked_pipe.h"
#include "editor_output.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool fail = data[0] & 1;
  std::deque<std::string> pieces;
  std::string all;
  constexpr std::size_t kBuffer = 65536;
  // Past the reader's buffer nothing is read, so the output need not be longer.
  all.reserve(kBuffer + 1);
  for (std::size_t i = 1; i < size && all.size() <= kBuffer;) {
    const std::uint8_t header = data[i++];
    std::string piece;
    if (header < 0x80) {
      const std::size_t n = std::min<std::size_t>(header + 1, size - i);
      piece.assign(reinterpret_cast<const char*>(data + i), n);
      i += n;
    } else if (i < size) {
      piece.assign(static_cast<std::size_t>((header & 0x7f) + 1) * 64,
                   static_cast<char>(data[i++]));
    }
    if (piece.empty()) break;  // an empty read would mean the end
    // Only what fits into the reader's buffer and one byte past it matters here.
    all.append(piece.data(), std::min(piece.size(), kBuffer + 1 - all.size()));
    pieces.push_back(std::move(piece));
  }

  std::string want;
  const std::size_t feed = all.find('\n');
  if (feed != std::string::npos && feed < kBuffer) {
    want = all.substr(0, feed);
    if (want.ends_with('\r')) want.pop_back();
  } else if (feed == std::string::npos && all.size() < kBuffer && !fail) {
    want = all;
  }

  app::test_support::ChunkedPipe pipe(std::move(pieces), fail);
  if (app::FirstLine(pipe) != want) std::abort();
  return 0;
}
