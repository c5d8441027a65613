/*
 * Builds the usage text and parses an argument list against a table of OptionDef entries.
 * parse_command_line walks the arguments once and records results by option index: switches go in
 * `present`, values in `values`. Help, any error and any missing value option become an EarlyExit
 * carrying the text to show. fmt_usage_text and the failure hint both print the command-name words
 * joined by blanks. command_name_of reduces the first argument to its last path component.
 */
#include "process_entry/command_line.hpp"

#include <fmt/format.h>

namespace process_entry {

namespace {

// Names are padded to 18 columns after the two-space indent, so each description starts 20
// characters in; "--help, help" (12 characters) gets 6 blanks.
constexpr std::size_t kNameColumn = 18;  // descriptions start in column 21

void append_row(std::string& out, std::string_view name, std::string_view help) {
  out += "  ";
  out += name;
  // A name of 18 or more characters leaves no gap, so its help moves to the next line after 20
  // blanks, lined up with the padded rows.
  if (name.size() >= kNameColumn) {
    out += "\n";
    out.append(kNameColumn + 2, ' ');
  } else {
    out.append(kNameColumn - name.size(), ' ');
  }
  out += help;
  out += "\n";
}

std::string joined(std::span<const std::string> words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Escapes quotes, backslashes and the three control characters so the output can sit inside the
// quoted debug form; every other byte is copied as is.
std::string rust_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string EarlyExit::debug() const {
  // The doubled braces are literal braces in fmt.
  return fmt::format("EarlyExit {{ output: \"{}\", status: {} }}", rust_escape(output), success ? "Ok(())" : "Err(())");
}

std::string fmt_usage_text(std::span<const std::string> command_name, std::span<const OptionDef> options,
                           std::string_view description) {
  // The synopsis lists options in table order: value options as " --name <value_name>", switches
  // as " [--name]".
  std::string out = "Usage: " + joined(command_name);
  for (const auto& s : options) {
    if (s.takes_value)
      out += fmt::format(" {} <{}>", s.name, s.value_name);
    else
      out += fmt::format(" [{}]", s.name);
  }
  out += "\n\n";
  out += description;
  out += "\n\nOptions:\n";
  for (const auto& s : options) append_row(out, s.name, s.help);
  // The help row is always appended last, outside the caller's table.
  append_row(out, "--help, help", "display usage information");
  return out;
}

std::expected<ParsedCommandLine, EarlyExit> parse_command_line(std::span<const std::string> command_name,
                                                               std::span<const std::string> args,
                                                               std::span<const OptionDef> options,
                                                               std::string_view description) {
  auto fail = [&](const std::string& text) {
    return std::unexpected(
        EarlyExit{fmt::format("{}\nRun {} --help for more information.", text, joined(command_name)), false});
  };
  ParsedCommandLine parsed;
  // Both vectors are sized to the table, so index k of the result belongs to options[k].
  parsed.present.assign(options.size(), false);
  parsed.values.assign(options.size(), std::nullopt);
  bool help = false;
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help may appear anywhere before "--". A later dash argument fails at the check below, and a
    // plain word fails as unrecognized.
    if (!positional_only && (arg == "--help" || arg == "help")) {
      help = true;
      continue;
    }
    // No positional arguments are defined, so after "--" every argument, "--help" included,
    // reaches the final rejection.
    if (!positional_only && arg == "--") {
      positional_only = true;
      continue;
    }
    if (!positional_only && arg.starts_with("-")) {
      if (help) return fail("Trailing arguments are not allowed after `help`.");
      std::size_t k = 0;
      while (k < options.size() && options[k].name != arg) ++k;
      // Only exact names match, so "--name=value" is unrecognized. The text's trailing line feed
      // leaves a blank line before the hint.
      if (k == options.size()) return fail(fmt::format("Unrecognized argument: {}\n", arg));
      if (!options[k].takes_value) {
        parsed.present[k] = true;
        continue;
      }
      // The next argument is taken as the value whatever it looks like: "--logging-directory
      // --help" stores "--help".
      if (i + 1 >= args.size()) return fail(fmt::format("No value provided for option '{}'.\n", arg));
      // A second value is refused, while a repeated switch simply stays true.
      if (parsed.values[k]) return fail(fmt::format("Duplicate value for {}\n", arg));
      parsed.values[k] = args[++i];
      continue;
    }
    return fail(fmt::format("Unrecognized argument: {}\n", arg));
  }
  // Help wins over missing values, because they are checked only after the whole list.
  if (help) return std::unexpected(EarlyExit{fmt_usage_text(command_name, options, description), true});
  std::string missing;
  for (std::size_t k = 0; k < options.size(); ++k)
    if (options[k].takes_value && !parsed.values[k]) missing += fmt::format("\n    {}", options[k].name);
  if (!missing.empty()) return fail("Required options not provided:" + missing);
  return parsed;
}

std::string command_name_of(std::string_view first) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The index one past the end acts as a final separator, so the last component is collected too.
  for (std::size_t i = 0; i <= first.size(); ++i) {
    if (i == first.size() || first[i] == '/' || first[i] == '\\') {
      auto part = first.substr(start, i - start);
      // "." is dropped except at the start, where it counts as a component.
      if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
      start = i + 1;
    }
  }
  // "C:\bin\app.exe" gives "app.exe". Both "./" (only "." kept) and "a/.." are returned whole, as
  // is "/", which leaves no components.
  if (parts.empty() || parts.back() == ".." || parts.back() == ".") return std::string(first);
  return std::string(parts.back());
}

}  // namespace process_entry
