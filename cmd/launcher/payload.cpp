/*
 * Copies the first embedded file into a new buffer, so wiping one launch's copy leaves the
 * built-in bytes intact for the next.
 */
#include "payload.h"

#include <cstring>

namespace app {

platform::Result<std::vector<std::byte>> editorPayload(const platform::Context&, std::string_view) {
  const auto files = editorImage();
  // The list is tested first because front() on an empty span is undefined; a zero-length entry
  // also counts as no image.
  if (files.empty() || files.front().second.empty()) {
    return {{}, platform::Error(std::string(kNoEditorImage))};
  }
  const std::string_view bytes = files.front().second;
  std::vector<std::byte> image(bytes.size());
  std::memcpy(image.data(), bytes.data(), bytes.size());
  return {std::move(image), {}};
}

}  // namespace app
