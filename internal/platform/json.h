// Strict JSON reading into flat records, and compact JSON writing.
//
// Reading fills the fields a caller lists, by these rules: the text's first value must be an
// object (or null, which leaves every field empty); a member name matches a field exactly or,
// failing that, under Unicode simple case folding ("-" and "_" are never ignored); a later
// duplicate replaces the earlier value; null leaves a field empty; a value of the wrong type
// (a fraction, an exponent or a number outside the signed 32-bit range for an integer) makes
// the whole text unreadable; invalid UTF-8 inside strings becomes U+FFFD, one per bad byte.
// Unknown members are refused or skipped, as the caller asks.
//
//   std::string vin;
//   platform::json::Field fields[] = {{"vin", &vin}};
//   std::size_t used = 0;
//   platform::Error err =
//       platform::json::Read(body, fields, platform::json::kRefuseUnknown, &used);
//
// Writing is compact (no white space between tokens); inside strings "<", ">", "&", U+2028
// and U+2029 are escaped as \u003c, \u003e, \u0026, \u2028 and \u2029, control characters
// as \b \f \n \r \t or \u00xx, and each invalid UTF-8 byte becomes U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform::json {

// One field of a record being read: its member name and where its value goes.
struct Field {
  std::string_view name;
  std::variant<std::string*, std::int32_t*, std::vector<std::string>*> into;
};

enum UnknownMembers { kRefuseUnknown, kIgnoreUnknown };

// Reads the first JSON value of `text` into `fields`, which the caller has made empty. On
// success `*consumed` (when given) is the number of bytes of `text` the value took, the white
// space before it and all the white space after it included, so the rest is empty or starts
// with the next token; what follows is the caller's business. On failure it is how far
// reading got. An incomplete value is an error. Error texts describe the fault in English, for
// example `json: unknown field "x"` or `unexpected end of JSON input`.
Error Read(std::string_view text, std::span<const Field> fields, UnknownMembers unknown,
           std::size_t* consumed = nullptr);

// True while `text` is the start of a JSON value that has not ended yet, so that more bytes
// could still make it readable; false once a first value is complete or the text is already
// at fault.
bool NeedsMoreInput(std::string_view text);

// True when `text` holds only JSON white space (space, tab, line feed, carriage return).
bool IsSpace(std::string_view text);

// Replaces each byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string ToValidUtf8(std::string_view text);

// Builds compact JSON text. Commas and colons are placed by the writer.
//
//   platform::json::Writer w;
//   w.BeginObject().Key("error").String(text).Key("result").Null().EndObject();
//   std::string body = w.Take();
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // Appends text that is already one complete JSON value.
  Writer& Raw(std::string_view json);
  std::string Take();

 private:
  void BeforeValue();
  std::string out_;
  bool need_comma_ = false;
};

// A value of a name-to-value map; maps are written with their members in byte order.
using Value = std::variant<std::nullptr_t, bool, std::int64_t, std::string>;
using Map = std::map<std::string, Value>;

// The compact JSON text of a map, members in ascending byte order of their names.
std::string Encode(const Map& map);

}  // namespace platform::json
