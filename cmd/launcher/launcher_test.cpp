#include "launcher.h"

#include <gtest/gtest.h>

namespace app {
const std::string_view kServerBaseURL = "http://127.0.0.1:1/api/vk7r-config";

namespace {

TEST(StopTest, RefusedWhileRunningAndClosesTheChannelOnce) {
  launcher l;
  int closes = 0;
  l.onShutdown = [&] { ++closes; };

  l.running = true;
  EXPECT_EQ(l.stop().Text(), "editor_running");
  EXPECT_FALSE(l.stopped);
  EXPECT_EQ(closes, 0);

  l.running = false;
  EXPECT_FALSE(l.stop());
  EXPECT_FALSE(l.stop());
  EXPECT_TRUE(l.stopped);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace app
