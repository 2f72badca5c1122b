// The strict JSON exchange of the API routes: one way to read a body, one shape of answer.
#include "localweb/server.h"

namespace localweb {
namespace {

class ErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "localweb"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kServerClosed:
        return "http: Server closed";
      case Errc::kClosedConnection:
        return "use of closed network connection";
      case Errc::kBodyTooLarge:
        return "http: request body too large";
    }
    return "localweb error";
  }
};

constexpr std::string_view kInvalidRequest = "invalid_request";

}  // namespace

const std::error_category& Category() {
  static const ErrorCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

platform::Error Decode(ResponseWriter& w, const Request& r,
                       std::span<const platform::json::Field> target) {
  // The rest of an over-long body was never read, so the connection cannot carry another
  // request.
  if (r.body_too_large) w.CloseAfter();
  std::size_t used = 0;
  platform::Error err = platform::json::Read(r.body, target, platform::json::kRefuseUnknown, &used);
  if (err && r.body_too_large) err = platform::Error(Errc::kBodyTooLarge);
  if (err) return platform::Error::Wrap(std::string(kInvalidRequest) + ": " + err.Text(), err);
  // Exactly one value: a second one, even a valid one, or stray text makes the body ambiguous.
  if (r.body_too_large || !platform::json::IsSpace(std::string_view(r.body).substr(used))) {
    return platform::Error(std::string(kInvalidRequest));
  }
  return {};
}

void JSON(ResponseWriter& w, const std::optional<std::string>& result, const platform::Error& err) {
  w.SetHeader("Content-Type", "application/json");
  if (!err) {
    w.SetStatus(200);
    w.Write(result.value_or("null"));
  } else {
    w.SetStatus(400);
    platform::json::Writer envelope;
    envelope.BeginObject().Key("error").String(err.Text()).Key("result");
    if (result) {
      envelope.Raw(*result);
    } else {
      envelope.Null();
    }
    w.Write(envelope.EndObject().Take());
  }
  w.Write("\n");
}

}  // namespace localweb
