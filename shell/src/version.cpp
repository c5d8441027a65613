/*
 * Parses, prints and orders versions of the form MAJOR.MINOR.PATCH with an optional pre-release
 * tag. Version::parse drops any build part after '+' and splits off the tag after the first '-'.
 * It then demands exactly three dot-separated numbers without leading zeros, and to_string writes
 * them back without the build part. compare orders by the three numbers, ranks a release above its
 * pre-releases, then compares tags identifier by identifier.
 */
#include <charconv>

#include <fmt/format.h>

#include "shell/context.hpp"

namespace shell {

namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Rejects "" and leading zeros such as "01" but accepts "0". from_chars fails above 2^64-1, and
  // the end check refuses trailing text such as "1x".
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool Version::parse(std::string_view text, Version& out) {
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return false;
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!parse_number(text.substr(0, dot), *parts[i])) return false;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  v.pre = std::string(pre);
  // out is written only on success and keeps its value otherwise.
  out = std::move(v);
  return true;
}

std::string Version::to_string() const {
  return pre.empty() ? fmt::format("{}.{}.{}", major, minor, patch)
                     : fmt::format("{}.{}.{}-{}", major, minor, patch, pre);
}

int compare(const Version& a, const Version& b) {
  auto three = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = three(a.major, b.major)) return c;
  if (int c = three(a.minor, b.minor)) return c;
  if (int c = three(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    auto dx = x.find('.'), dy = y.find('.');
    std::string_view px = x.substr(0, dx), py = y.substr(0, dy);
    int c = 0;
    if (is_numeric(px) && is_numeric(py)) {
      // Numeric identifiers compare without parsing: the shorter is smaller, so "9" < "10", and
      // equal lengths compare as text.
      c = px.size() != py.size() ? three(px.size(), py.size()) : px.compare(py);
    } else if (is_numeric(px) != is_numeric(py)) {
      // A numeric identifier ranks below an alphanumeric one, as "1" < "alpha".
      c = is_numeric(px) ? -1 : 1;
    } else {
      c = px.compare(py);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool more_x = dx != std::string_view::npos, more_y = dy != std::string_view::npos;
    // When every shared identifier matches, the tag with more identifiers ranks higher: "alpha" <
    // "alpha.1".
    if (!more_x || !more_y) return more_x == more_y ? 0 : (more_x ? 1 : -1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

}  // namespace shell
