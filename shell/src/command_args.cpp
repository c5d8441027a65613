/*
 * Builds the decode-error texts that command argument readers reject with. Each JSON kind gets a
 * fixed description, strings are quoted with control bytes escaped, and floats print in their
 * shortest round-trip form with a forced fraction or a bare exponent. The invalid_* helpers only
 * fill fixed templates, and invalid_args wraps a reason with the key and command into the shell's
 * Error.
 */
#include "shell/command_args.hpp"

#include <fmt/format.h>

namespace shell {

namespace {

// The shortest text that reads back as `v`, always with a fraction or an
// exponent: 1.0, 1.5, 1e20, 1.5e-7.
std::string float_text(double v) {
  // fmt's "{}" gives the shortest round-trip text, so 1.0 comes out as "1" and needs the ".0"
  // appended below; inf and nan contain an 'n' and are left as they are.
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": inf, nan
  // fmt writes "1e+20" and "1e-07"; the form shown has neither '+' nor padding.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    // Trace: 1.5e-7 prints as "1.5e-07"; the sign is taken off, leading zeros are stripped while
    // at least one digit remains, and the text is rebuilt as "1.5e-7"; likewise "1e+20" becomes
    // "1e20".
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  return text;
}

}  // namespace

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    // A discarded value falls through to the "unit value" text below.
    case Json::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

std::string missing_required_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Decoded<std::string> decode_string(const Json& value, std::string_view expected) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, expected));
  return value.get<std::string>();
}

}  // namespace shell
