// Feeds arbitrary bytes to the policy reader, as a configuration server might, and holds the
// results to the rules that callers rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"
#include "release/release.h"

namespace {

bool IsValidUtf8(std::string_view s) { return platform::json::ToValidUtf8(s) == s; }

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  release::Policy policy;
  std::size_t consumed = 0;
  const platform::Error err = release::ReadPolicy(text, &policy, &consumed);
  Require(consumed <= size);
  if (err) return 0;

  for (const std::string* s :
       {&policy.Product, &policy.Version, &policy.MinLauncher, &policy.MinEditor,
        &policy.LatestLauncher, &policy.LatestEditor, &policy.DownloadURL}) {
    Require(IsValidUtf8(*s));
  }
  for (const std::string& feature : policy.Features) Require(IsValidUtf8(feature));

  // Check refuses exactly the policies that Valid refuses, and a valid policy accepts each
  // component at its own minimum with its own numbers.
  const bool valid = policy.Valid();
  const platform::Error launcher =
      policy.Check("launcher", policy.MinLauncher, policy.Protocol, policy.Bundle);
  const platform::Error editor =
      policy.Check("editor", policy.MinEditor, policy.Protocol, policy.Bundle);
  Require(valid ? !launcher && !editor
                : launcher.Text() == release::kCompatibilityInvalid &&
                      editor.Text() == release::kCompatibilityInvalid);
  return 0;
}
