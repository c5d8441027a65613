#pragma once
// The shell's own error: a text shown as it stands.

#include <string>
#include <utility>

namespace shell {

struct Error {
  std::string message;

  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& display() const { return message; }
};

}  // namespace shell
