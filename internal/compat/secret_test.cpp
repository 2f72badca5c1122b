#include <gtest/gtest.h>

#include "compat/compat.h"

namespace compat {
namespace {

TEST(SecretTest, TokensAreFreshUnpaddedBase64Url) {
  auto [first, err1] = Secret();
  auto [second, err2] = Secret();
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
  }
}

}  // namespace
}  // namespace compat
