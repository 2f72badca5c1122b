/*
 * Runs the parser over a table of command lines and compares the outcome, the error text and, for
 * a normal run, the stored values. A second test looks for fixed pieces of the usage text instead
 * of comparing it whole, so layout changes do not break it.
 */
#include "flags.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(ParseFlagsTest, Table) {
  struct Case {
    std::string name;
    std::vector<std::string_view> args;
    ParsedFlags::Outcome want_outcome;
    // Listen and backups are compared for kRun rows only, so help and error rows leave them empty;
    // the error is compared in each row and must be empty unless parsing failed.
    std::string want_listen, want_backups, want_error;
  };
  const Case cases[] = {
      {"defaults", {}, ParsedFlags::kRun, "127.0.0.1:0", "", ""},
      {"two arguments", {"-listen", "[::1]:0"}, ParsedFlags::kRun, "[::1]:0", "", ""},
      {"equals sign", {"-backups=/b"}, ParsedFlags::kRun, "127.0.0.1:0", "/b", ""},
      {"double dash", {"--listen=127.0.0.2:0"}, ParsedFlags::kRun, "127.0.0.2:0", "", ""},
      {"empty value", {"-backups="}, ParsedFlags::kRun, "127.0.0.1:0", "", ""},
      {"equals sign in the value", {"-backups=/b=c"}, ParsedFlags::kRun, "127.0.0.1:0", "/b=c", ""},
      {"value that looks like a flag",
       {"-backups", "-x"},
       ParsedFlags::kRun,
       "127.0.0.1:0",
       "-x",
       ""},
      {"stops at a non-flag", {"run", "-bogus"}, ParsedFlags::kRun, "127.0.0.1:0", "", ""},
      {"stops at a lone dash", {"-", "-bogus"}, ParsedFlags::kRun, "127.0.0.1:0", "", ""},
      {"stops after --", {"--", "-bogus"}, ParsedFlags::kRun, "127.0.0.1:0", "", ""},
      {"later value wins", {"-listen", "a:1", "-listen", "b:2"}, ParsedFlags::kRun, "b:2", "", ""},
      {"-h", {"-h"}, ParsedFlags::kHelp, "", "", ""},
      {"-help after a flag", {"-backups", "x", "--help"}, ParsedFlags::kHelp, "", "", ""},
      {"unknown",
       {"-port", "1"},
       ParsedFlags::kError,
       "",
       "",
       "flag provided but not defined: -port"},
      {"missing value",
       {"-listen"},
       ParsedFlags::kError,
       "",
       "",
       "flag needs an argument: -listen"},
      {"three dashes",
       {"---listen=x"},
       ParsedFlags::kError,
       "",
       "",
       "bad flag syntax: ---listen=x"},
      {"no name", {"-=x"}, ParsedFlags::kError, "", "", "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to the messages of the checks below, which would otherwise not tell the
    // rows apart.
    SCOPED_TRACE(c.name);
    ParsedFlags got = ParseFlags(c.args);
    EXPECT_EQ(got.outcome, c.want_outcome);
    EXPECT_EQ(got.error, c.want_error);
    if (c.want_outcome == ParsedFlags::kRun) {
      EXPECT_EQ(got.flags.listen, c.want_listen);
      EXPECT_EQ(got.flags.backups, c.want_backups);
    }
  }
}

TEST(UsageTest, ListsFlagsAlphabeticallyWithListenDefault) {
  const std::string usage = Usage("vk7r-config");
  const auto backups = usage.find("-backups");
  const auto listen = usage.find("-listen");
  // A failed search returns npos, the largest value, so without these two stops a missing
  // "-listen" would still pass the order check below.
  ASSERT_NE(backups, std::string::npos);
  ASSERT_NE(listen, std::string::npos);
  EXPECT_LT(backups, listen);
  EXPECT_NE(usage.find("optional backup directory for the editor"), std::string::npos);
  EXPECT_NE(usage.find("loopback UI address (default \"127.0.0.1:0\")"), std::string::npos);
}

}  // namespace
}  // namespace app
