#include <gtest/gtest.h>

#include <set>

#include "compat/compat.h"

namespace compat {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

TEST(SecretTest, TokensAreFreshUnpaddedBase64Url) {
  auto [first, err1] = Secret();
  auto [second, err2] = Secret();
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    EXPECT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of(kAlphabet), std::string::npos) << token;
  }
}

TEST(SecretTest, EveryCharacterCarriesSixRandomBits) {
  // An encoding that dropped bits would still give 43 characters of the alphabet, but never
  // all 64 of them. In 100 tokens each character is expected over 60 times; one missing by
  // chance is less likely than 1 in 10^25.
  std::set<char> seen;
  for (int i = 0; i < 100; ++i) {
    auto [token, err] = Secret();
    ASSERT_FALSE(err);
    seen.insert(token.begin(), token.end() - 1);  // the last carries only four bits
  }
  EXPECT_EQ(seen.size(), kAlphabet.size());
}

}  // namespace
}  // namespace compat
