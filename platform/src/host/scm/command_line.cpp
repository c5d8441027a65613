/*
 * Splits a service's command line into arguments the way the Windows C runtime does, and compares
 * service names without regard to ASCII case. The program name follows a simpler rule than the
 * other arguments. Those honour quotes, doubled quotes inside quotes, and backslashes before a
 * quote.
 */
#include <string>
#include <vector>

#include "platform/service_control_host.hpp"

namespace platform::scm::host {

// Element 0 is always the program name, even when empty. For example, `"a b\c" x "p q"` gives `a
// b\c`, `x` and `p q`.
std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> args;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  std::size_t i = 0;
  // The program name: quoted up to the next quote, or up to the first blank;
  // backslashes are plain characters here.
  std::u16string program;
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"') program.push_back(line[i++]);
    // Skips the closing quote when there is one; an unclosed quote makes the rest of the line the
    // program name.
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !blank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    // Trailing blanks end the loop without adding an empty argument.
    if (i >= line.size()) break;
    std::u16string arg;
    bool quoted = false;
    // Quoting can start in the middle of an argument: `a"b c"d` becomes the single argument `ab
    // cd`.
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == u'\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == u'\\') {
          ++n;
          ++i;
        }
        // Before a quote, each pair of backslashes becomes one backslash and an odd one escapes
        // the quote. Three backslashes and a quote give `\"`; two give `\` and the quote toggles
        // quoting.
        if (i < line.size() && line[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg.push_back(u'"');
            ++i;
          }
        } else {
          // Backslashes not followed by a quote are kept exactly as written.
          arg.append(n, u'\\');
        }
      } else if (line[i] == u'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          // "" inside quotes is a literal quote.
          arg.push_back(u'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.push_back(line[i++]);
      }
    }
    // An argument written as `""` is kept as an empty string.
    args.push_back(std::move(arg));
  }
  return args;
}

// Only A to Z are folded, by adding 32; every other unit, non-ASCII letters included, must match
// exactly.
bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace platform::scm::host
