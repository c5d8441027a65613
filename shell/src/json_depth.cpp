#include "shell/json_depth.hpp"

#include <fmt/format.h>

namespace shell {

BoundedJson parse_json_bounded(std::string_view text, std::size_t max_depth) {
  BoundedJson out;
  // The parser itself keeps no recursion; what it is told to discard is
  // skipped without being built.
  Json::parser_callback_t bound = [&](int depth, Json::parse_event_t event, Json&) {
    if (event != Json::parse_event_t::object_start && event != Json::parse_event_t::array_start) return true;
    if (static_cast<std::size_t>(depth) < max_depth) return true;
    out.too_deep = true;
    return false;
  };
  out.value = Json::parse(text, bound, false);
  return out;
}

std::string too_deep_text(std::size_t max_depth) { return fmt::format("nested more than {} levels deep", max_depth); }

}  // namespace shell
