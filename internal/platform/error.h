// Errors as values.
//
// An `Error` is either empty (success) or carries a text, an optional kind and an optional
// cause. The program's own failures are error codes or short sentences that callers tell
// apart by text; platform failures keep their `std::error_code` as the kind so callers can
// recognise them whatever their wording. Copies are cheap and share the same state.
//
//   platform::Error err = DoSomething();
//   if (err) return err;                        // pass upward unchanged
//   if (err.Is(std::errc::timed_out)) ...       // ask for a kind, through causes too
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::error_code kind = {});
  // A platform failure: its text is the code's message.
  Error(std::error_code code);  // NOLINT(google-explicit-constructor): errors pass up as they are
  Error(std::errc code) : Error(std::make_error_code(code)) {}  // NOLINT

  // A new error with its own text that keeps `cause` for `Is`.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return state_ != nullptr; }
  // The whole text; empty for no error.
  const std::string& Text() const;
  std::error_code Kind() const;
  // True when this error or one of its causes has the kind `kind`.
  bool Is(std::error_code kind) const;
  bool Is(std::errc kind) const { return Is(std::make_error_code(kind)); }

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// A value and the error that explains its absence, for structured bindings:
//   auto [server, err] = localweb::New(listen);
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace platform
