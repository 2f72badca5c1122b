#include <gtest/gtest.h>

#include "compat/compat.h"

namespace compat {
namespace {

TEST(VINTest, Normalises) {
  struct Case {
    const char* name;
    std::string typed;
    std::string want;  // empty: refused
  } cases[] = {
      {"as it should be", "1HGBH41JXMN109186", "1HGBH41JXMN109186"},
      {"lower case with spaces", "  1hgbh41jxmn109186\t\r\n", "1HGBH41JXMN109186"},
      {"Unicode spaces around",
       "\xC2\xA0\xE3\x80\x80"
       "1HGBH41JXMN109186\xE2\x80\xA8\xC2\x85",
       "1HGBH41JXMN109186"},
      // Every end of every range of the class, in both cases, and their outer neighbours.
      {"ends of the ranges", "AHJNPRZ0912345678", "AHJNPRZ0912345678"},
      {"ends of the ranges in lower case", "ahjnprz0912345678", "AHJNPRZ0912345678"},
      {"@ before A", "1HGBH41JXMN10918@", ""},
      {"[ after Z", "1HGBH41JXMN10918[", ""},
      {"/ before 0", "1HGBH41JXMN10918/", ""},
      {": after 9", "1HGBH41JXMN10918:", ""},
      {"the rest of Unicode's white space around",
       "\v\f\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "1HGBH41JXMN109186\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "1HGBH41JXMN109186"},
      // White space on one side only, in an order that a single pass over the list of
      // white space characters would stop short of.
      {"mixed white space on the left only", "\xE3\x80\x80\t\xC2\xA0 \n1HGBH41JXMN109186",
       "1HGBH41JXMN109186"},
      {"mixed white space on the right only", "1HGBH41JXMN109186\n \xC2\xA0\t\xE3\x80\x80",
       "1HGBH41JXMN109186"},
      {"the same white space many times on the left", "\t\t\t\t1HGBH41JXMN109186",
       "1HGBH41JXMN109186"},
      {"16 characters", "1HGBH41JXMN10918", ""},
      {"18 characters", "1HGBH41JXMN1091860", ""},
      {"I", "1HGBH41JXMN10918I", ""},
      {"O", "1HGBH41JXMN10918O", ""},
      {"q in lower case", "1HGBH41JXMN10918q", ""},
      {"inner space", "1HGBH41JX MN10918", ""},
      {"empty", "", ""},
      {"long s, upper-cased to S by Unicode", "1HGBH41JXMN10918\xC5\xBF", ""},
      {"dotless i, upper-cased to I", "1HGBH41JXMN10918\xC4\xB1", ""},
      {"Kelvin sign, folded to k", "1HGBH41JXMN10918\xE2\x84\xAA", ""},
      {"ligature ff, upper-cased to FF", "1HGBH41JXMN109\xEF\xAC\x80", ""},
      {"fullwidth A", "1HGBH41JXMN10918\xEF\xBC\xA1", ""},
      {"zero-width space is not white space", "1HGBH41JXMN109186\xE2\x80\x8B", ""},
      {"NUL inside", std::string("1HGBH41JXMN10918\0", 17), ""},
  };
  for (const Case& c : cases) {
    auto [vin, err] = VIN(c.typed);
    if (c.want.empty()) {
      EXPECT_EQ(err.Text(), "VIN must contain 17 Latin letters and digits, excluding I, O and Q")
          << c.name;
    } else {
      EXPECT_FALSE(err) << c.name;
      EXPECT_EQ(vin, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace compat
