/*
 * Drives Decode and JSON on Request and ResponseWriter objects built by hand, with no socket
 * involved. The body_too_large flag, which the body reader sets when it cuts a body short, is set
 * here directly, so a row can pair any text with it. The answer test also passes an error made by
 * Decode on to JSON, which pins the text a client gets for an over-long body.
 */
#include <gtest/gtest.h>

#include "localweb/server.h"

namespace localweb {
namespace {

TEST(DecodeTest, OneStrictValue) {
  struct Case {
    std::string name;
    std::string body;
    bool too_large;
    std::string want_error;  // exact text, or a prefix ending in ": "
    std::string want_vin;
    bool want_close;
  };
  // The value takes 2 bytes and the spaces kMaxBody - 2, so the body is exactly kMaxBody long. Two
  // rows share it and differ only in the flag: the JSON reads fine in both, and the flag alone
  // turns success into a bare "invalid_request".
  const std::string exact_cap = "{}" + std::string(kMaxBody - 2, ' ');
  const Case cases[] = {
      {"empty object", "{}", false, "", "", false},
      {"trailing white space", "{} \n\t\r", false, "", "", false},
      {"member", R"({"vin":"x"})", false, "", "x", false},
      {"member in capitals", R"({"VIN":"x"})", false, "", "x", false},
      {"later duplicate wins", R"({"vin":"a","vin":"b"})", false, "", "b", false},
      {"null body", "null", false, "", "", false},
      {"two objects", "{}{}", false, "invalid_request", "", false},
      {"stray character", "{} x", false, "invalid_request", "", false},
      {"empty body", "", false, "invalid_request: ", "", false},
      {"unknown member", R"({"vin":"x","x":1})", false, "invalid_request: ", "", false},
      {"wrong type", R"({"vin":17})", false, "invalid_request: ", "", false},
      {"truncated", R"({"vin":)", false, "invalid_request: ", "", false},
      {"exactly the cap", exact_cap, false, "", "", false},
      {"past the cap after a value", exact_cap, true, "invalid_request", "", true},
      {"past the cap inside a value", "[" + std::string(kMaxBody - 1, ' '), true,
       "invalid_request: http: request body too large", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.body = c.body;
    r.body_too_large = c.too_large;
    std::string vin;
    const platform::json::Field fields[] = {{"vin", &vin}};
    ResponseWriter w;
    platform::Error err = Decode(w, r, fields);
    // The ending picks the comparison: "invalid_request: " is matched as a prefix, which leaves
    // the JSON reader's own wording free, while "invalid_request: http: request body too large"
    // must match whole.
    if (c.want_error.ends_with(": ")) {
      EXPECT_TRUE(err.Text().starts_with(c.want_error)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want_error);
    }
    // What a refused body leaves in the record is not checked.
    if (c.want_error.empty()) {
      EXPECT_EQ(vin, c.want_vin);
    }
    EXPECT_EQ(w.close(), c.want_close);
  }
}

// An empty target knows no member, so even one whose value is null is refused.
TEST(DecodeTest, EmptyRecordRefusesAnyMember) {
  Request r;
  r.body = R"({"a":null})";
  ResponseWriter w;
  platform::Error err = Decode(w, r, {});
  EXPECT_TRUE(err.Text().starts_with("invalid_request: ")) << err.Text();
}

// The unfinished array makes the read fail; Decode then puts the size error in place of the syntax
// error, and Is must still find that code under the wrapping text.
TEST(DecodeTest, OverLongBodyKeepsItsCause) {
  Request r;
  r.body = "[";
  r.body_too_large = true;
  ResponseWriter w;
  EXPECT_TRUE(Decode(w, r, {}).Is(Errc::kBodyTooLarge));
}

TEST(JSONTest, AnswerShapes) {
  struct Case {
    std::string name;
    std::optional<std::string> result;
    platform::Error err;
    int want_status;
    std::string want_body;
  };
  // A first value that runs past the cap, as the server hands it over: cut at the cap.
  Request oversized;
  // The opening text is 8 bytes, so the body is kMaxBody long and its string never closes.
  oversized.body = R"({"vin":")" + std::string(kMaxBody - 8, 'a');
  oversized.body_too_large = true;
  std::string vin;
  const platform::json::Field fields[] = {{"vin", &vin}};
  ResponseWriter decoded;
  const platform::Error past_cap = Decode(decoded, oversized, fields);
  const Case cases[] = {
      {"success is the result alone",
       platform::json::Encode({{"stopped", true}}),
       {},
       200,
       "{\"stopped\":true}\n"},
      {"failure without result", std::nullopt, platform::Error("invalid_request"), 400,
       "{\"error\":\"invalid_request\",\"result\":null}\n"},
      {"failure with result", platform::json::Encode({{"url", ""}}),
       platform::Error("editor_running"), 400,
       "{\"error\":\"editor_running\",\"result\":{\"url\":\"\"}}\n"},
      // A refused body is a bad request like any other, whatever refused it.
      {"value past the cap", std::nullopt, past_cap, 400,
       "{\"error\":\"invalid_request: http: request body too large\",\"result\":null}\n"},
      {"markup escaped", std::nullopt, platform::Error("<b>&"), 400,
       "{\"error\":\"\\u003cb\\u003e\\u0026\",\"result\":null}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    // A type set earlier must be replaced by JSON, on success and on failure alike.
    w.SetHeader("Content-Type", "text/html");
    JSON(w, c.result, c.err);
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace localweb
