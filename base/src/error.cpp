/*
 * Builds an error from a chain listed outermost first, and renders the debug form, which numbers
 * the causes only when there are two or more.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace base {

Error Error::from_chain(std::vector<std::string> chain) {
  // An empty chain gives an empty message and no causes.
  if (chain.empty()) return Error(std::string());
  Error e(std::move(chain.front()));
  e.causes_.assign(std::make_move_iterator(chain.begin() + 1), std::make_move_iterator(chain.end()));
  return e;
}

std::string Error::debug() const {
  std::string out = message_;
  if (causes_.empty()) return out;
  out += "\n\nCaused by:";
  if (causes_.size() == 1) {
    out += "\n    " + causes_.front();
    return out;
  }
  // Example: causes {"middle", "root"} give "\n    0: middle\n    1: root" after the "Caused by:"
  // header.
  for (std::size_t i = 0; i < causes_.size(); ++i) out += fmt::format("\n    {}: {}", i, causes_[i]);
  return out;
}

}  // namespace base
