#pragma once
// Parsing JSON from outside (pages, servers) with a bound on its nesting:
// printing or copying a value recurses once per level, so a deep enough
// value would overflow the stack.

#include <cstddef>
#include <string_view>

#include "shell/context.hpp"

namespace shell {

inline constexpr std::size_t kMaxJsonDepth = 128;

struct BoundedJson {
  Json value;  // discarded when the text is no JSON
  // Some array or object was nested more than the bound allows; the value
  // holds the rest, without it.
  bool too_deep = false;
};

BoundedJson parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// "nested more than 128 levels deep"
std::string too_deep_text(std::size_t max_depth = kMaxJsonDepth);

}  // namespace shell
