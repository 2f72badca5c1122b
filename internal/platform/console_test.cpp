#include "platform/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

namespace platform {
namespace {

// A failure of the system is asked for by its std::errc, whichever facility it comes from.
TEST(SystemErrorTest, AskedForByItsKind) {
  const int saved = dup(STDERR_FILENO);
  close(STDERR_FILENO);
  const Error err = WriteStderr("lost\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_TRUE(err.Is(std::errc::bad_file_descriptor)) << err.Text();
}

}  // namespace
}  // namespace platform
