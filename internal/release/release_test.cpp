/*
 * Holds the release rules to tables of cases: the built-in policy's values, how policy documents
 * are read, the version grammar and order, and the verdicts of Valid and Check. Most policy cases
 * start from kBuiltIn, a valid policy that With copies and changes, so a case differs from a good
 * policy only in what its name says. Readings are compared through Tie, field by field. The tables
 * are walked with expectations that carry the case's name, so one failing case does not hide the
 * later ones.
 */
#include "release/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

namespace release {
namespace {

// Policy has no equality operator, so all ten fields are compared as one tuple. The tuple holds
// references: the policy must outlive it. A field added to Policy goes unchecked until it is
// listed here too.
auto Tie(const Policy& p) {
  return std::tie(p.Product, p.Version, p.Protocol, p.Bundle, p.MinLauncher, p.MinEditor,
                  p.LatestLauncher, p.LatestEditor, p.Features, p.DownloadURL);
}

// The built-in policy's values, so that readings can be compared with it.
const Policy kBuiltIn = {
    .Product = "vk7r-config",
    .Version = "0.2.4",
    .Protocol = 1,
    .Bundle = 1,
    .MinLauncher = "0.2.0",
    .MinEditor = "0.2.0",
    .LatestLauncher = "0.2.4",
    .LatestEditor = "0.2.4",
    .Features = {"config-audit-v1"},
    .DownloadURL = "https://vk7r.example/downloads/vk7r-config",
};

// The change works on a copy, so kBuiltIn stays the same for the cases that follow.
Policy With(const std::function<void(Policy&)>& change) {
  Policy p = kBuiltIn;
  change(p);
  return p;
}

// The members stand without braces and without "features", so that each case can close the object
// itself and add its own "features", or leave it out.
constexpr const char* kMembers =
    R"("product":"vk7r-config","version":"0.2.4","api_protocol":1,"bundle_format":1,)"
    R"("min_launcher":"0.2.0","min_editor":"0.2.0","latest_launcher":"0.2.4",)"
    R"("latest_editor":"0.2.4","download_url":"https://vk7r.example/downloads/vk7r-config")";

// This test's subject is the release itself: it holds policy.json's values on purpose, and a
// release that changes them changes it too.
TEST(CurrentTest, BuiltInPolicy) {
  constexpr char kWhy[] =
      "policy.json no longer holds the values written here: a new release changes both";
  const Policy current = Current();
  EXPECT_EQ(Tie(current), Tie(kBuiltIn)) << kWhy;
  EXPECT_EQ(CurrentVersion(), "0.2.4") << kWhy;
  EXPECT_TRUE(current.Valid());
  // Check returns an error object, so false means accepted: the launcher must satisfy the policy
  // it carries, speaking protocol 1 and bundle format 1.
  EXPECT_FALSE(current.Check("launcher", CurrentVersion(), 1, 1));
}

TEST(ReadPolicyTest, Reads) {
  const std::string members = kMembers;
  struct Case {
    const char* name;
    std::string input;
    Policy want;
  };
  // Besides the plain document, these fix the lenient side of the reader: unknown members are
  // skipped even when nested, names match in any case, a null leaves the field empty, and of two
  // equal names the later wins, so "version" ends as 0.3.0. A document that is just null succeeds
  // and leaves the policy at its defaults.
  const Case cases[] = {
      {"all members", "{" + members + R"(,"features":["config-audit-v1"]})", kBuiltIn},
      {"extra members",
       "{" + members + R"(,"features":["config-audit-v1"],"notes":{"a":[1,{"version":2}]}})",
       kBuiltIn},
      {"names in capitals",
       R"({"PRODUCT":"vk7r-config","Version":"0.2.4","API_Protocol":1,"Bundle_Format":1,)"
       R"("MIN_LAUNCHER":"0.2.0","Min_Editor":"0.2.0","LATEST_launcher":"0.2.4",)"
       R"("latest_EDITOR":"0.2.4","Features":["config-audit-v1"],)"
       R"("DOWNLOAD_URL":"https://vk7r.example/downloads/vk7r-config"})",
       kBuiltIn},
      {"features missing", "{" + members + "}", With([](Policy& p) { p.Features.clear(); })},
      {"features null", "{" + members + R"(,"features":null})",
       With([](Policy& p) { p.Features.clear(); })},
      {"version twice", "{" + members + R"(,"features":["config-audit-v1"],"version":"0.3.0"})",
       With([](Policy& p) { p.Version = "0.3.0"; })},
      {"null document", "null", Policy{}},
  };
  for (const Case& c : cases) {
    // Fresh for each case, as ReadPolicy requires; a reused policy would keep the features of an
    // earlier case and spoil "features missing".
    Policy got;
    platform::Error err = ReadPolicy(c.input, &got);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(Tie(got), Tie(c.want)) << c.name;
  }
}

TEST(ReadPolicyTest, WrongTypesMakeTheDocumentUnreadable) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Integers are judged by how they are written, not only by value: 1.0 and 1e0 equal 1 and are
  // still refused. 2147483648 is one more than a 32-bit signed integer holds.
  const Case cases[] = {
      {"protocol as text", R"({"api_protocol":"1"})"},
      {"protocol with fraction", R"({"api_protocol":1.5})"},
      {"protocol with point zero", R"({"api_protocol":1.0})"},
      {"protocol with exponent", R"({"api_protocol":1e0})"},
      {"bundle beyond 32 bits", R"({"bundle_format":2147483648})"},
      {"product as number", R"({"product":1})"},
      {"features as text", R"({"features":"config-audit-v1"})"},
      {"features holding a number", R"({"features":["config-audit-v1",1]})"},
      {"document is an array", "[]"},
      {"empty text", ""},
  };
  for (const Case& c : cases) {
    Policy got;
    EXPECT_TRUE(ReadPolicy(c.input, &got)) << c.name;
  }
}

TEST(ReadPolicyTest, ConsumedStopsAfterTheValue) {
  Policy got;
  std::size_t consumed = 0;
  ASSERT_FALSE(ReadPolicy(R"({"version":"1.0.0"} {"version":"2.0.0"})", &got, &consumed));
  EXPECT_EQ(consumed, 20u);
  // Had the reader gone on to the second document, the version would be 2.0.0.
  EXPECT_EQ(got.Version, "1.0.0");
}

TEST(VersionTest, Grammar) {
  struct Case {
    const char* name;
    std::string version;
    bool want;
  };
  // Nine digits is the most a part may have, and 999999999 still fits in 32 bits. 1000000000 would
  // fit too, but its tenth digit breaks the grammar. The NUL case gives its length, 6, because a
  // string built from the bare literal would stop before the NUL and test a valid "1.2.3". The
  // last two rows are digits in Unicode but not in ASCII.
  const Case cases[] = {
      {"zeros", "0.0.0", true},
      {"plain", "1.22.333", true},
      {"nine digits each", "999999999.999999999.999999999", true},
      {"leading zero first", "01.2.3", false},
      {"leading zero middle", "1.02.3", false},
      {"leading zero last", "1.2.00", false},
      {"two parts", "1.2", false},
      {"four parts", "1.2.3.4", false},
      {"empty part", "1..3", false},
      {"trailing dot", "1.2.3.", false},
      {"letter v in front", "v1.2.3", false},
      {"label behind", "1.2.3-beta", false},
      {"space in front", " 1.2.3", false},
      {"line break behind", "1.2.3\n", false},
      {"NUL behind", std::string("1.2.3\0", 6), false},
      {"sign", "+1.2.3", false},
      {"slash, just below the digits", "1.2./", false},
      {"colon, just above the digits", "1.2.:", false},
      {"empty", "", false},
      {"ten digits", "1000000000.0.0", false},
      {"ten digits last", "1.0.1234567890", false},
      {"full-width digits", "\xEF\xBC\x91.\xEF\xBC\x92.\xEF\xBC\x93", false},
      {"Arabic-Indic digits", "\xD9\xA1.\xD9\xA2.\xD9\xA3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidVersion(c.version), c.want) << c.name;
    if (c.want) continue;
    // Compare parses both arguments, so each refused version is tried on the left and on the right
    // of a good one. The order must be 0 beside the error.
    for (auto [a, b] : {std::pair{c.version, std::string("1.2.3")}, {"1.2.3", c.version}}) {
      auto [order, err] = Compare(a, b);
      EXPECT_EQ(err.Text(), kCompatibilityInvalid) << c.name;
      EXPECT_EQ(order, 0) << c.name;
    }
  }
}

TEST(VersionTest, CompareIsNumericPerPart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // In 0.9.9 against 0.10.0 the first parts tie and 9 < 10 gives -1, where a comparison as text
  // would put "9" after "10". The first differing part decides: 2.0.0 beats 1.99.99 whatever
  // follows.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},          {"0.9.9", "0.10.0", -1}, {"2.0.0", "1.99.99", 1},
      {"1.2.3", "1.2.4", -1},         {"1.3.0", "1.2.9", 1},   {"999999999.0.0", "1.0.0", 1},
      {"0.0.0", "0.0.999999999", -1},
  };
  for (const Case& c : cases) {
    auto [order, err] = Compare(c.a, c.b);
    EXPECT_FALSE(err) << c.a << " vs " << c.b;
    EXPECT_EQ(order, c.want) << c.a << " vs " << c.b;
  }
}

TEST(PolicyTest, Valid) {
  struct Case {
    const char* name;
    std::function<void(Policy&)> change;
    bool want;
  };
  // Makes a change that sets only the download address. The pointer is captured by value and
  // points to a string literal, so it stays good after this call returns.
  auto url = [](const char* u) { return [u](Policy& p) { p.DownloadURL = u; }; };
  // The editor minimum 0.10.0 is refused against the latest 0.2.4 because 10 > 2, though as text
  // it would sort first. An equal minimum and latest is allowed.
  const Case cases[] = {
      {"built-in", [](Policy&) {}, true},
      {"no features", [](Policy& p) { p.Features.clear(); }, true},
      {"product in other case", [](Policy& p) { p.Product = "VK7R-Config"; }, false},
      {"no product", [](Policy& p) { p.Product.clear(); }, false},
      {"protocol 0", [](Policy& p) { p.Protocol = 0; }, false},
      {"protocol negative", [](Policy& p) { p.Protocol = -1; }, false},
      {"bundle 0", [](Policy& p) { p.Bundle = 0; }, false},
      {"bundle negative", [](Policy& p) { p.Bundle = -1; }, false},
      {"version invalid", [](Policy& p) { p.Version = "0.2"; }, false},
      {"min launcher newer than latest",
       [](Policy& p) {
         p.MinLauncher = "0.3.0";
         p.LatestLauncher = "0.2.9";
       },
       false},
      {"min launcher equal to latest", [](Policy& p) { p.MinLauncher = "0.2.4"; }, true},
      {"min launcher invalid", [](Policy& p) { p.MinLauncher = "0.02.0"; }, false},
      {"latest launcher missing", [](Policy& p) { p.LatestLauncher.clear(); }, false},
      {"min editor newer than latest", [](Policy& p) { p.MinEditor = "0.10.0"; }, false},
      {"latest editor invalid", [](Policy& p) { p.LatestEditor = "v0.2.4"; }, false},
      {"scheme in capitals", url("HTTPS://vk7r.example/dl"), true},
      {"port", url("https://vk7r.example:8443/dl?x=1#top"), true},
      {"IP literal", url("https://[::1]/dl"), true},
      {"http", url("http://vk7r.example/dl"), false},
      {"no host", url("https:///dl"), false},
      {"no authority", url("https:vk7r.example/dl"), false},
      {"user name", url("https://user@vk7r.example/dl"), false},
      {"user and password", url("https://user:pw@vk7r.example/dl"), false},
      {"bare at sign", url("https://@vk7r.example/dl"), false},
      {"does not parse", url("https://vk7r example/dl"), false},
      {"relative", url("//vk7r.example/dl"), false},
      {"empty", url(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(With(c.change).Valid(), c.want) << c.name;
}

TEST(PolicyTest, Check) {
  // Both limits rise together. A minimum of 0.3.0 above the built-in latest, 0.2.4, would make the
  // policy invalid, and Check would then answer compatibility_invalid for every component.
  const Policy editor_later = With([](Policy& p) {
    p.MinEditor = "0.3.0";
    p.LatestEditor = "0.3.0";
  });
  const Policy invalid = With([](Policy& p) { p.Bundle = 0; });
  struct Case {
    const char* name;
    // A reference, so the policies must outlive the table: kBuiltIn is at namespace scope and the
    // other two are declared before it.
    const Policy& policy;
    std::string component;
    std::string version;
    std::int32_t protocol;
    std::int32_t bundle;
    std::string_view want;
  };
  // Check judges the policy first, then the component, the version and last the numbers, and rows
  // with two faults show which one wins: 0.1.9 with protocol 2 is told to update, not that the
  // protocol differs. The invalid policy is refused even when the caller's bundle 0 equals its
  // own. A version newer than the latest is accepted, since only the minimum counts.
  const Case cases[] = {
      {"equal to the minimum", kBuiltIn, "launcher", "0.2.0", 1, 1, ""},
      {"older than the minimum", kBuiltIn, "launcher", "0.1.9", 1, 1, kClientUpdateRequired},
      {"newer than the latest", kBuiltIn, "launcher", "9.0.0", 1, 1, ""},
      {"other protocol", kBuiltIn, "launcher", "0.2.4", 2, 1, kIncompatibleProtocol},
      {"other bundle format", kBuiltIn, "launcher", "0.2.4", 1, 2, kIncompatibleProtocol},
      {"old and other protocol", kBuiltIn, "launcher", "0.1.9", 2, 1, kClientUpdateRequired},
      {"version breaks grammar", kBuiltIn, "launcher", "0.2.4\n", 1, 1, kClientUpdateRequired},
      {"component in capitals", kBuiltIn, "Editor", "0.2.4", 1, 1, kClientUpdateRequired},
      {"empty component", kBuiltIn, "", "0.2.4", 1, 1, kClientUpdateRequired},
      {"editor takes its own minimum", editor_later, "editor", "0.2.5", 1, 1,
       kClientUpdateRequired},
      {"launcher takes its own minimum", editor_later, "launcher", "0.2.5", 1, 1, ""},
      {"editor at its minimum", editor_later, "editor", "0.3.0", 1, 1, ""},
      {"invalid policy", invalid, "launcher", "0.2.4", 1, 0, kCompatibilityInvalid},
      {"invalid policy, unknown component", invalid, "Editor", "x", 1, 1, kCompatibilityInvalid},
  };
  for (const Case& c : cases) {
    platform::Error err = c.policy.Check(c.component, c.version, c.protocol, c.bundle);
    // Success is an error with empty text, hence the "" in the table; a failure's whole text is
    // its code.
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace release
