#include "platform/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence that starts `s`, or 0 when none does. Only the
// shortest form counts, and surrogates and code points above U+10FFFF are refused, so each
// byte of an invalid sequence is replaced on its own.
std::size_t DecodeOne(std::string_view s, char32_t* code_point) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) {
    *code_point = first;
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // overlong
    if (first == 0xED) high = 0x9F;  // surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // overlong
    if (first == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  char32_t value = first & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  *code_point = value;
  return length;
}

// Member names are compared with Unicode simple case folding, but every field name is ASCII,
// so only code points that fold to an ASCII character can match. Besides the ASCII letters
// themselves there are exactly two: U+017F LATIN SMALL LETTER LONG S folds to "s" and U+212A
// KELVIN SIGN folds to "k". Any other non-ASCII code point, and any invalid byte, fails.
bool EqualFold(std::string_view member, std::string_view field) {
  auto fold = [](char32_t c) -> char32_t {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x017F) return 's';
    if (c == 0x212A) return 'k';
    return c;
  };
  std::size_t at = 0;
  for (char f : field) {
    if (at == member.size()) return false;
    char32_t c = 0;
    const std::size_t length = DecodeOne(member.substr(at), &c);
    if (length == 0) return false;
    const char32_t folded = fold(c);
    if (folded >= 0x80 || folded != fold(static_cast<unsigned char>(f))) return false;
    at += length;
  }
  return at == member.size();
}

// Appends `s` as a JSON string. Error messages quote member names without the HTML escapes:
// the messages are written out through the writer later, which would escape them twice.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const std::size_t length = DecodeOne(s.substr(i), &code_point);
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Line and paragraph separators end lines in JavaScript source; escaping them keeps the
    // text safe to embed in a script.
    if (code_point == 0x2028) {
      out += "\\u2028";
    } else if (code_point == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

// Receives the parser's events and fills the fields. A fault found here stops the parser at
// once; its description is kept in `fault` because the parser only carries an error code.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Handler(std::span<const Field> fields, UnknownMembers unknown)
      : fields_(fields), unknown_(unknown) {}

  std::string fault;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) {
    switch (mode_) {
      case Mode::kTop:
        mode_ = Mode::kKey;
        ++depth_;
        return true;
      case Mode::kSkip:
        ++depth_;
        return true;
      default:
        return WrongType(ec, "object");
    }
  }

  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return mode_ == Mode::kSkip ? Skipped() : true;
  }

  bool on_array_begin(boost::json::error_code& ec) {
    if (mode_ == Mode::kSkip) {
      ++depth_;
      return true;
    }
    if (mode_ == Mode::kValue) {
      if (auto* list = std::get_if<std::vector<std::string>*>(&target_->into)) {
        // A repeated member replaces the earlier list rather than extending it.
        (*list)->clear();
        mode_ = Mode::kList;
        ++depth_;
        return true;
      }
    }
    return WrongType(ec, "array");
  }

  bool on_array_end(std::size_t, boost::json::error_code&) {
    --depth_;
    if (mode_ == Mode::kSkip) return Skipped();
    mode_ = Mode::kKey;  // the end of a list field's array
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (mode_ == Mode::kKey) text_.append(s.data(), s.size());
    return true;
  }

  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (mode_ == Mode::kSkip) return true;
    text_.append(s.data(), s.size());
    target_ = Match(text_);
    if (target_ != nullptr) {
      mode_ = Mode::kValue;
    } else if (unknown_ == kIgnoreUnknown) {
      mode_ = Mode::kSkip;
    } else {
      std::string message = "json: unknown field ";
      AppendQuoted(message, ToValidUtf8(text_), false);
      text_.clear();
      return Fail(ec, std::move(message));
    }
    text_.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (WantsString()) text_.append(s.data(), s.size());
    return true;
  }

  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (mode_ == Mode::kSkip) return Skipped();
    if (!WantsString()) return WrongType(ec, "string");
    text_.append(s.data(), s.size());
    std::string value = ToValidUtf8(text_);
    text_.clear();
    if (mode_ == Mode::kList) {
      std::get<std::vector<std::string>*>(target_->into)->push_back(std::move(value));
    } else {
      *std::get<std::string*>(target_->into) = std::move(value);
      mode_ = Mode::kKey;
    }
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }

  bool on_int64(std::int64_t value, boost::json::string_view, boost::json::error_code& ec) {
    if (mode_ == Mode::kSkip) return Skipped();
    if (mode_ == Mode::kValue && value >= std::numeric_limits<std::int32_t>::min() &&
        value <= std::numeric_limits<std::int32_t>::max()) {
      if (auto* into = std::get_if<std::int32_t*>(&target_->into)) {
        **into = static_cast<std::int32_t>(value);
        mode_ = Mode::kKey;
        return true;
      }
    }
    return WrongType(ec, "number");
  }

  // Only integers above the signed 64-bit range arrive here, and fractions or exponents
  // arrive as doubles: neither fits a 32-bit field.
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) {
    return OtherNumber(ec);
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
    return OtherNumber(ec);
  }

  bool on_bool(bool, boost::json::error_code& ec) {
    if (mode_ == Mode::kSkip) return Skipped();
    return WrongType(ec, "bool");
  }

  bool on_null(boost::json::error_code& ec) {
    switch (mode_) {
      case Mode::kTop:
        mode_ = Mode::kDone;
        return true;
      case Mode::kSkip:
        return Skipped();
      case Mode::kList:
        // A list holds texts only; null empties a whole field, never stands for an entry.
        return WrongType(ec, "null");
      case Mode::kValue:
        std::visit([](auto* into) { *into = {}; }, target_->into);
        mode_ = Mode::kKey;
        return true;
      default:
        return true;
    }
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  enum class Mode {
    kTop,    // before the first value
    kKey,    // inside the top object, between members
    kValue,  // after the name of a known member
    kList,   // inside the array of a list field
    kSkip,   // inside the value of an unknown member
    kDone,   // after a null document
  };

  const Field* Match(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return &f;
    }
    for (const Field& f : fields_) {
      if (EqualFold(name, f.name)) return &f;
    }
    return nullptr;
  }

  bool WantsString() const {
    return mode_ == Mode::kList ||
           (mode_ == Mode::kValue && std::holds_alternative<std::string*>(target_->into));
  }

  bool OtherNumber(boost::json::error_code& ec) {
    if (mode_ == Mode::kSkip) return Skipped();
    return WrongType(ec, "number");
  }

  // Called for each scalar and closing bracket inside an unknown member's value: the value is
  // over once the nesting is back at the top object.
  bool Skipped() {
    if (depth_ == 1) mode_ = Mode::kKey;
    return true;
  }

  bool WrongType(boost::json::error_code& ec, std::string_view kind) {
    std::string message = "json: cannot unmarshal ";
    message += kind;
    if (mode_ == Mode::kTop) return Fail(ec, message + " into an object");
    message += " into field \"";
    message += target_->name;
    message += "\" of type ";
    message += std::visit(
        [](auto* into) -> std::string_view {
          using T = std::remove_pointer_t<decltype(into)>;
          if constexpr (std::is_same_v<T, std::string>) return "string";
          if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
          return "[]string";
        },
        target_->into);
    return Fail(ec, std::move(message));
  }

  bool Fail(boost::json::error_code& ec, std::string message) {
    fault = std::move(message);
    ec = boost::json::error::exception;
    return false;
  }

  std::span<const Field> fields_;
  UnknownMembers unknown_;
  Mode mode_ = Mode::kTop;
  int depth_ = 0;
  const Field* target_ = nullptr;
  std::string text_;  // the pieces of the current member name or string value
};

// The kind of the error for a text that ends inside its value.
std::error_code IncompleteInput() {
  return boost::json::make_error_code(boost::json::error::incomplete);
}

}  // namespace

Error Read(std::string_view text, std::span<const Field> fields, UnknownMembers unknown,
           std::size_t* consumed) {
  boost::json::parse_options options;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = true;
  // Nesting inside an ignored member is skipped, not refused, up to this depth. The parser
  // recurses once per level, about 100 bytes of stack each in an optimised build; 1000 levels
  // stay far below the 1 MB a thread gets by default on Windows, while no real document
  // comes near them.
  options.max_depth = 1000;
  try {
    boost::json::basic_parser<Handler> parser(options, fields, unknown);
    boost::json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (consumed != nullptr) *consumed = used;
    if (!parser.handler().fault.empty()) return Error(std::move(parser.handler().fault));
    if (ec == boost::json::error::incomplete) {
      return Error("unexpected end of JSON input", IncompleteInput());
    }
    if (ec) return Error("json: " + ec.message() + " at offset " + std::to_string(used));
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

bool NeedsMoreInput(std::string_view text) {
  return Read(text, {}, kIgnoreUnknown).Is(IncompleteInput());
}

bool IsSpace(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = DecodeOne(text.substr(i), &code_point);
    if (length == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

void Writer::BeforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = false;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  return *this;
}

Writer& Writer::EndObject() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view name) {
  BeforeValue();
  AppendQuoted(out_, name, true);
  out_ += ':';
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value, true);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  need_comma_ = true;
  return *this;
}

std::string Writer::Take() {
  need_comma_ = false;
  return std::exchange(out_, {});
}

std::string Encode(const Map& map) {
  Writer w;
  w.BeginObject();
  for (const auto& [name, value] : map) {
    w.Key(name);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.Int(v);
          } else {
            w.String(v);
          }
        },
        value);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace platform::json
