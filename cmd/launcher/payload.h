// Where the editor image comes from: the program file built into this launcher.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace app {

inline constexpr std::string_view kNoEditorImage = "no editor image built in";

// The editor image for one launch: a fresh copy of the built-in bytes, which the caller owns
// and overwrites with zeros when done. Fails with kNoEditorImage when the build holds none.
platform::Result<std::vector<std::byte>> editorPayload(const platform::Context& ctx,
                                                       std::string_view vin);

// The built-in editor program ("editor.exe" and its bytes); each launcher build embeds its own.
std::span<const std::pair<std::string_view, std::string_view>> editorImage();

}  // namespace app
