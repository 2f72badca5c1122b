/*
 * Checks the JSON reader, the white space test, the UTF-8 repair and the writer, mostly with
 * tables of named cases. The reader tests go through ReadRecord, which binds a Record to the four
 * member names, and compare either the whole Record or the error text. Writer output is compared
 * byte by byte, then parsed back by Boost.JSON and by Read, so the two directions are held to each
 * other. ToValidUtf8 gives the expected text wherever the input holds invalid bytes, so its own
 * table underpins the round trip.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace platform::json {
namespace {

// Holds one member for each field type under test: string, int32 and list of strings. The initial
// values double as the expected result for a member that is absent or null, so a case can state
// its want as {}.
struct Record {
  std::string vin;
  std::int32_t mileage_km = 0;
  std::vector<std::string> tags;
  std::string user_name;

  bool operator==(const Record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on Records fails, so it has
// to stay in the namespace of Record.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{vin=\"" << r.vin << "\" mileage_km=" << r.mileage_km << " tags=[";
  for (const std::string& t : r.tags) *os << '"' << t << "\" ";
  *os << "] user_name=\"" << r.user_name << "\"}";
}

// Binds the members of `r` for a single Read call. Unknown members are refused unless a test asks
// otherwise, so a misspelt name in a case shows up as an error rather than as a default value.
Error ReadRecord(std::string_view text, Record* r, UnknownMembers unknown = kRefuseUnknown,
                 std::size_t* consumed = nullptr) {
  // The table holds pointers into `*r`, which must therefore stay alive until Read returns.
  const Field fields[] = {
      {"vin", &r->vin},
      {"mileage_km", &r->mileage_km},
      {"tags", &r->tags},
      {"user_name", &r->user_name},
  };
  return Read(text, fields, unknown, consumed);
}

TEST(ReadTest, Accepts) {
  struct Case {
    const char* name;
    std::string input;
    Record want;
  };
  // Each want lists the complete Record, so a case also proves that the other members were left
  // alone. Names match after case folding, which goes beyond ASCII: U+017F matches s and U+212A
  // matches k. In the duplicate case "VIN" replaces the "a" of "vin", and the second list replaces
  // the first instead of being appended to it. In the last case the bytes FF, E2 and 82 become
  // three replacement characters, one for each byte.
  const Case cases[] = {
      {"all fields",
       R"({"vin":"WVW1","mileage_km":-7,"tags":["a","b"],"user_name":"x"})",
       {"WVW1", -7, {"a", "b"}, "x"}},
      {"empty object", "{}", {}},
      {"null document", "null", {}},
      {"white space around tokens",
       " \t\r\n{ \"vin\" :\n\"x\" , \"tags\" : [ ] }\n",
       {"x", 0, {}, ""}},
      {"escapes in value", R"({"vin":"a\"\\\/\u00e9\n"})", {"a\"\\/\xC3\xA9\n", 0, {}, ""}},
      {"name in capitals", R"({"VIN":"x","Mileage_KM":3})", {"x", 3, {}, ""}},
      {"escaped name", R"({"v\u0049n":"x"})", {"x", 0, {}, ""}},
      {"long s folds to s", "{\"tag\xC5\xBF\":[\"x\"]}", {"", 0, {"x"}, ""}},
      {"kelvin sign folds to k", R"({"mileage_\u212Am":4})", {"", 4, {}, ""}},
      {"later duplicate wins",
       R"({"vin":"a","VIN":"b","tags":["1","2"],"tags":["3"]})",
       {"b", 0, {"3"}, ""}},
      {"null empties a field",
       R"({"vin":"a","vin":null,"mileage_km":5,"mileage_km":null,"tags":["x"],"tags":null})",
       {}},
      {"int32 minimum",
       R"({"mileage_km":-2147483648})",
       {"", std::numeric_limits<int>::min(), {}, ""}},
      {"int32 maximum",
       R"({"mileage_km":2147483647})",
       {"", std::numeric_limits<int>::max(), {}, ""}},
      {"negative zero", R"({"mileage_km":-0})", {}},
      {"invalid UTF-8 in value and list",
       "{\"vin\":\"a\xFF\xE2\x82\",\"tags\":[\"\xC0\xAF\"]}",
       {"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""}},
  };
  for (const Case& c : cases) {
    // A new Record for each case, so that no value carries over from the one before.
    Record got;
    Error err = ReadRecord(c.input, &got);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// "Name" also folds to the first entry, "name". Expecting the second entry to be filled shows that
// an exact match is preferred whatever the order of the table.
TEST(ReadTest, ExactNameWinsOverFoldedName) {
  std::string lower, upper;
  const Field fields[] = {{"name", &lower}, {"Name", &upper}};
  ASSERT_FALSE(Read(R"({"Name":"x"})", fields, kRefuseUnknown));
  EXPECT_EQ(lower, "");
  EXPECT_EQ(upper, "x");
}

TEST(ReadTest, Refuses) {
  struct Case {
    const char* name;
    std::string input;
    // The star keeps a case independent of the wording that follows the prefix, as for syntax
    // errors, where just "json: " is compared.
    std::string want;  // the error text, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"empty text", "", "unexpected end of JSON input"},
      {"white space only", " \n", "unexpected end of JSON input"},
      {"truncated object", R"({"vin":"x")", "unexpected end of JSON input"},
      {"truncated string", R"({"vin":"x)", "unexpected end of JSON input"},
      {"missing colon", R"({"vin" "x"})", "json: *"},
      {"trailing comma", R"({"vin":"x",})", "json: *"},
      {"comment", "/**/{}", "json: *"},
      {"single quotes", "{'vin':'x'}", "json: *"},
      {"lone surrogate escape", R"({"vin":"\ud800"})", "json: *"},
      {"top-level array", "[]", "json: cannot unmarshal array into an object"},
      {"top-level string", R"("x")", "json: cannot unmarshal string into an object"},
      {"top-level number", "1", "json: cannot unmarshal number into an object"},
      {"string given number", R"({"vin":1})",
       R"(json: cannot unmarshal number into field "vin" of type string)"},
      {"string given bool", R"({"vin":true})", "json: cannot unmarshal bool*"},
      {"string given object", R"({"vin":{}})", "json: cannot unmarshal object*"},
      {"string given array", R"({"vin":["x"]})", "json: cannot unmarshal array*"},
      {"null inside the list", R"({"tags":[null,"a"]})", "json: cannot unmarshal null*"},
      {"int given string", R"({"mileage_km":"1"})",
       R"(json: cannot unmarshal string into field "mileage_km" of type int32)"},
      {"int given fraction", R"({"mileage_km":1.5})", "json: cannot unmarshal number*"},
      {"int given point zero", R"({"mileage_km":1.0})", "json: cannot unmarshal number*"},
      {"int given exponent", R"({"mileage_km":1e0})", "json: cannot unmarshal number*"},
      {"int above range", R"({"mileage_km":2147483648})", "json: cannot unmarshal number*"},
      {"int below range", R"({"mileage_km":-2147483649})", "json: cannot unmarshal number*"},
      {"int above int64", R"({"mileage_km":18446744073709551615})",
       "json: cannot unmarshal number*"},
      {"list given string", R"({"tags":"a"})",
       R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {"list holding number", R"({"tags":["a",1]})", "json: cannot unmarshal number*"},
      {"list holding array", R"({"tags":[["a"]]})", "json: cannot unmarshal array*"},
      {"list holding object", R"({"tags":[{}]})", "json: cannot unmarshal object*"},
      {"unknown member", R"({"vin":"x","colour":"red"})", R"(json: unknown field "colour")"},
      {"unknown null member", R"({"colour":null})", R"(json: unknown field "colour")"},
      {"hyphen is not underscore", R"({"user-name":"x"})", R"(json: unknown field "user-name")"},
      {"underscore is not ignored", R"({"username":"x"})", R"(json: unknown field "username")"},
      {"dotless i does not fold", R"({"v\u0131n":"x"})", "json: unknown field \"v\xC4\xB1n\""},
      {"invalid byte in name", "{\"vin\xFF\":\"x\"}", "json: unknown field \"vin\xEF\xBF\xBD\""},
      {"quote in name", R"({"a\"b\n":1})", R"(json: unknown field "a\"b\n")"},
  };
  for (const Case& c : cases) {
    Record got;
    Error err = ReadRecord(c.input, &got);
    // Stops the whole test here, because the text comparisons below mean something only when there
    // is an error.
    ASSERT_TRUE(err) << c.name;
    if (c.want.ends_with('*')) {
      // Drops the star before comparing: "json: *" has seven characters, and the first six must
      // match.
      EXPECT_TRUE(err.Text().starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want) << c.name;
    }
  }
}

TEST(ReadTest, IgnoredMembersAreSkippedWhole) {
  struct Case {
    const char* name;
    std::string input;
    Record want;
  };
  // Known names inside a skipped value must not reach the Record: the nested "user_name" and "vin"
  // leave no trace, and only the outer "vin" counts. The last case nests 900 arrays in the object,
  // 901 levels in all, and must still be accepted.
  const Case cases[] = {
      {"scalars", R"({"a":1,"b":"s","c":true,"d":null,"e":1.5e300,"vin":"x"})", {"x", 0, {}, ""}},
      {"known names nested inside",
       R"({"x":{"a":1,"user_name":"no","y":[{"vin":1}]},"vin":"yes"})",
       {"yes", 0, {}, ""}},
      {"arrays nested inside", R"({"x":[[],[["tags"]],{}],"tags":["t"]})", {"", 0, {"t"}, ""}},
      {"deep nesting", R"({"x":)" + std::string(900, '[') + std::string(900, ']') + "}", {}},
  };
  for (const Case& c : cases) {
    Record got;
    Error err = ReadRecord(c.input, &got, kIgnoreUnknown);
    EXPECT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
  Record got;
  EXPECT_TRUE(ReadRecord(R"({"x":1,"vin":2})", &got, kIgnoreUnknown))
      << "wrong types of known members still fail";
}

TEST(ReadTest, ConsumedTakesTheValueAndSurroundingSpace) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t want;
  };
  // Text after the value is not an error; the count tells the caller where it starts. For " {} x"
  // that is one space, two braces and one space, so 4, with the x left over.
  const Case cases[] = {
      {"exact", "{}", 2},
      {"trailing white space", "{} \t\r\n", 6},
      {"leading white space, stray text", " {} x", 4},
      {"second value", "{}{}", 2},
      {"null", "null\n", 5},
  };
  for (const Case& c : cases) {
    Record got;
    // No case expects 0, so a count that was never written fails the comparison.
    std::size_t consumed = 0;
    ASSERT_FALSE(ReadRecord(c.input, &got, kRefuseUnknown, &consumed)) << c.name;
    EXPECT_EQ(consumed, c.want) << c.name;
  }
}

// Empty text counts as white space. Form feed and vertical tab do not, although the C function
// isspace accepts them.
TEST(IsSpaceTest, OnlyJsonWhiteSpace) {
  EXPECT_TRUE(IsSpace(""));
  EXPECT_TRUE(IsSpace(" \t\r\n"));
  EXPECT_FALSE(IsSpace(" x"));
  EXPECT_FALSE(IsSpace("\f"));
  EXPECT_FALSE(IsSpace("\v"));
  // Built with an explicit length, since a plain "\0" literal would be taken as empty text and
  // give true.
  EXPECT_FALSE(IsSpace(std::string(1, '\0')));
}

TEST(ToValidUtf8Test, ReplacesEachInvalidByte) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Replacement goes by byte, not by broken sequence. In E2 28 A1 the 28 is no continuation byte,
  // so E2 is replaced, "(" is kept and A1 is replaced as a lone continuation. The "a" after F0 9F
  // 98 is a separate literal because \x98a would be read as one hex escape.
  const Case cases[] = {
      {"ascii", "abc", "abc"},
      {"valid sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"lone continuation", "\x80", r},
      {"truncated at end", "\xE2\x82", r + r},
      {"truncated before ascii",
       "\xF0\x9F\x98"
       "a",
       r + r + r + "a"},
      {"bad second byte", "\xE2\x28\xA1", r + "(" + r},
      {"overlong two bytes", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", r + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"never valid bytes", "\xF5\xFE\xFF", r + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(ToValidUtf8(c.input), c.want) << c.name;
}

TEST(WriterTest, EscapesStrings) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"html characters", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"slash and non-ASCII raw", "/\xC3\xA9\xF0\x9F\x98\x80", "\"/\xC3\xA9\xF0\x9F\x98\x80\""},
      {"invalid bytes", "a\xFF\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Writer().String(c.input).Take(), c.want) << c.name;
    // Names have to be escaped exactly like values, so the same want serves both.
    EXPECT_EQ(Writer().BeginObject().Key(c.input).Null().EndObject().Take(),
              "{" + c.want + ":null}")
        << c.name << " as a name";
  }
}

TEST(WriterTest, ParsersReadBackTheSameText) {
  // The second text starts with a NUL, so its length of 12 has to be given and must follow any
  // change to it.
  const std::string texts[] = {
      "</script><!-- & -->",
      std::string("\0\x01\x1F\x7F\b\f\n\r\t\"\\/", 12),
      "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD",
      "bad \xFF\xC0\xAF\xED\xA0\x80 bytes",
  };
  for (const std::string& text : texts) {
    const std::string encoded = Writer().String(text).Take();
    boost::json::error_code ec;
    // With the error code overload a parse failure is reported with the encoded text instead of
    // being thrown.
    boost::json::value v = boost::json::parse(encoded, ec);
    ASSERT_FALSE(ec) << encoded;
    ASSERT_TRUE(v.is_string()) << encoded;
    // Compared with the repaired text, not the original, because the writer replaces invalid bytes
    // and they cannot come back.
    EXPECT_EQ(std::string(v.get_string()), ToValidUtf8(text)) << encoded;

    std::string ours;
    // Read accepts only an object or null at the top level, so the encoded string is wrapped as a
    // member.
    const Field fields[] = {{"t", &ours}};
    ASSERT_FALSE(Read(R"({"t":)" + encoded + "}", fields, kRefuseUnknown)) << encoded;
    EXPECT_EQ(ours, ToValidUtf8(text)) << encoded;
  }
}

// Covers the places where a separator could go wrong: after a raw value, after an empty container,
// and after a closing bracket when the outer object goes on with its next key.
TEST(WriterTest, PlacesCommasAndColons) {
  Writer w;
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .String("x")
      .Bool(false)
      .Bool(true)
      .Null()
      .Raw(R"({"r":1})")
      .BeginArray()
      .EndArray()
      .EndArray()
      .Key("b")
      .BeginObject()
      .EndObject()
      .Key("c")
      .Int(0)
      .EndObject();
  EXPECT_EQ(w.Take(),
            R"({"a":[-9223372036854775808,"x",false,true,null,{"r":1},[]],"b":{},"c":0})");
  // Without the reset in Take, the earlier text or a comma would come before the 1.
  EXPECT_EQ(w.Int(1).Take(), "1") << "a taken writer starts afresh";
}

TEST(EncodeTest, MembersInByteOrder) {
  // Listed out of order on purpose: sorting by bytes puts "B" before the lower-case names and the
  // name starting with C3 last.
  const Map map = {
      {"result", nullptr}, {"error", std::string("a<b")}, {"n", std::int64_t{-5}},
      {"ok", true},        {"B", std::string("\xFF")},    {"\xC3\xA9", false},
  };
  EXPECT_EQ(Encode(map),
            "{\"B\":\"\xEF\xBF\xBD\",\"error\":\"a\\u003cb\",\"n\":-5,\"ok\":true,"
            "\"result\":null,\"\xC3\xA9\":false}");
  EXPECT_EQ(Encode({}), "{}");
}

}  // namespace
}  // namespace platform::json
