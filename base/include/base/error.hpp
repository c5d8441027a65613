#pragma once
// The general error value: a message with an optional chain of causes.
// It displays as its outermost message; the debug form lists the causes.

#include <string>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps `cause` (any value with a display form already rendered) under a
  // new outermost message.
  Error context(std::string outer) && {
    Error wrapped(std::move(outer));
    wrapped.causes_.reserve(causes_.size() + 1);
    wrapped.causes_.push_back(std::move(message_));
    for (auto& c : causes_) wrapped.causes_.push_back(std::move(c));
    return wrapped;
  }

  // Builds an error whose message and causes come from a chain listed
  // outermost first.
  static Error from_chain(std::vector<std::string> chain);

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  std::string display() const { return message_; }
  // "{message}\n\nCaused by:\n    {cause}" for one cause; numbered lines for more.
  std::string debug() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

}  // namespace base
