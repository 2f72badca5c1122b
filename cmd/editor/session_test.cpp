/*
 * Runs ReadSession over a table of inputs, checking for each whether it is accepted and, for
 * accepted ones, the fields of the result.
 */
#include "session.h"

#include <gtest/gtest.h>

namespace editor {
namespace {

TEST(ReadSessionTest, AcceptsOnlyWhatTheLauncherWrites) {
  // The rejected cases each depart from this session, the version 0.2.4 or valid arguments in one
  // respect, so a failure points at one rule.
  const std::string good = R"({"vin":"1HGBH41JXMN109186"})";
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::optional<std::string> session, version;
    bool ok;
  } cases[] = {
      {"plain", {}, good, "0.2.4", true},
      {"with backups", {"--backups", "/b"}, good, "0.2.4", true},
      {"backups without folder", {"--backups"}, good, "0.2.4", false},
      {"stray argument", {"-x"}, good, "0.2.4", false},
      {"no session", {}, std::nullopt, "0.2.4", false},
      {"no version", {}, good, std::nullopt, false},
      {"bad version", {}, good, "0.2", false},
      {"not JSON", {}, "1HGBH41JXMN109186", "0.2.4", false},
      {"white space", {}, R"({"vin": "1HGBH41JXMN109186"})", "0.2.4", false},
      {"lower case VIN", {}, R"({"vin":"1hgbh41jxmn109186"})", "0.2.4", false},
      {"VIN with O", {}, R"({"vin":"1HGBH41JXMN10918O"})", "0.2.4", false},
      {"other member", {}, R"({"vin":"1HGBH41JXMN109186","x":1})", "0.2.4", false},
      {"member name in capitals", {}, R"({"VIN":"1HGBH41JXMN109186"})", "0.2.4", false},
      {"trailing text", {}, good + "x", "0.2.4", false},
      {"null", {}, "null", "0.2.4", false},
  };
  for (const Case& c : cases) {
    // The optional strings convert to optional views into `cases`, which outlives the call.
    auto [s, err] = ReadSession(c.args, c.session, c.version);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Text();
    if (c.ok) {
      EXPECT_EQ(s.vin, "1HGBH41JXMN109186") << c.name;
      EXPECT_EQ(s.launcherVersion, "0.2.4") << c.name;
      // Holds only while "/b" is the one folder in accepted cases; another folder would need its
      // own expected value.
      EXPECT_EQ(s.backupDir, c.args.empty() ? "" : "/b") << c.name;
    }
  }
}

}  // namespace
}  // namespace editor
