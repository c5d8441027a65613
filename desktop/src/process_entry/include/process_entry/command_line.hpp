#pragma once
// The command-line parser shared by the process entry and the service
// arguments. Hand-written because its texts are fixed exactly.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace process_entry {

struct OptionDef {
  std::string_view name;        // "--install-service"
  std::string_view help;        // description in the usage text
  bool takes_value = false;     // an option with a value is required
  std::string_view value_name;  // "logging-directory"
};

// The parser's early exit: the text to show and whether it is a success
// (the usage text) or a failure (an error and the hint).
struct EarlyExit {
  std::string output;
  bool success = false;

  // EarlyExit { output: "...", status: Ok(()) }
  std::string debug() const;
};

struct ParsedCommandLine {
  std::vector<bool> present;                       // per option, for switches
  std::vector<std::optional<std::string>> values;  // per option, for those with a value
};

// "Usage: ...", the description, and the options table.
std::string fmt_usage_text(std::span<const std::string> command_name, std::span<const OptionDef> options,
                           std::string_view description);

std::expected<ParsedCommandLine, EarlyExit> parse_command_line(std::span<const std::string> command_name,
                                                               std::span<const std::string> args,
                                                               std::span<const OptionDef> options,
                                                               std::string_view description);

// The final component of the path the executable was started by, or the
// whole text when it has none (a root, or a path ending in "..").
std::string command_name_of(std::string_view first_argument);

}  // namespace process_entry
