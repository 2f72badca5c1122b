/*
 * Keeps each error as an immutable shared state whose cause is another Error, so copies share one
 * chain, and Is walks it from the outermost error inwards.
 */
#include "platform/error.h"

namespace platform {

struct Error::State {
  std::string text;
  std::error_code kind;
  Error cause;
};

Error::Error(std::string text, std::error_code kind)
    : state_(std::make_shared<const State>(State{std::move(text), kind, {}})) {}

Error::Error(std::error_code code) : Error(code.message(), code) {}

Error Error::Wrap(std::string text, Error cause) {
  Error err;
  err.state_ = std::make_shared<const State>(State{std::move(text), {}, std::move(cause)});
  return err;
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return state_ ? state_->text : kEmpty;
}

std::error_code Error::Kind() const { return state_ ? state_->kind : std::error_code{}; }

bool Error::Is(std::error_code kind) const {
  for (const State* s = state_.get(); s != nullptr; s = s->cause.state_.get()) {
    // A code of zero counts as no kind, so wrappers are passed over and asking for an empty kind
    // is never true.
    if (s->kind && s->kind == kind) return true;
  }
  return false;
}

}  // namespace platform
