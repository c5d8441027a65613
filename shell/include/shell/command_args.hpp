#pragma once
// Taking a command's arguments out of its JSON object, with the error texts
// pages get when an argument is missing or does not decode. The reasons use
// serde_json's words ("invalid type: integer `5`, expected u8"), which is
// what front ends written against web-view shells expect to see.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/error.hpp"
#include "shell/invoke.hpp"

namespace shell {

// A decoded value, or why the JSON value is not one.
template <typename T>
using Decoded = std::expected<T, std::string>;

// A JSON value as a decode error names it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_unexpected(const Json& value);
// `text` quoted and escaped the way the reasons show strings: "string \"a\"".
std::string describe_string(std::string_view text);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {length}, expected {expected}"
std::string invalid_length(std::size_t length, std::string_view expected);

// "invalid args `{key}` for command `{command}`: {reason}"
Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_required_key(std::string_view command, std::string_view key);

// A JSON string; anything else is an invalid type naming `expected`.
Decoded<std::string> decode_string(const Json& value, std::string_view expected);

// "u8", "u16", "u32", "u64".
template <std::unsigned_integral T>
constexpr std::string_view unsigned_type_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

// A JSON integer that fits T. A float is an invalid type; a negative or too
// large integer an invalid value.
template <std::unsigned_integral T>
Decoded<T> decode_unsigned(const Json& value) {
  constexpr std::string_view name = unsigned_type_name<T>();
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(describe_unexpected(value), name));
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return std::unexpected(invalid_value(describe_unexpected(value), name));
    return static_cast<T>(n);
  }
  return std::unexpected(invalid_type(value, name));
}

// A JSON array of exactly N bytes. Elements are decoded in order and the
// first bad one is the reason; a shorter array reports its length against
// "an array of length N", a longer one against "fewer elements in array".
template <std::size_t N>
Decoded<std::array<std::uint8_t, N>> decode_byte_array(const Json& value) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
  std::array<std::uint8_t, N> out{};
  const std::size_t length = value.size();
  for (std::size_t i = 0; i < N && i < length; ++i) {
    auto element = decode_unsigned<std::uint8_t>(value[i]);
    if (!element) return std::unexpected(std::move(element.error()));
    out[i] = *element;
  }
  if (length < N) return std::unexpected(invalid_length(length, expected));
  if (length > N) return std::unexpected(invalid_length(length, "fewer elements in array"));
  return out;
}

// The argument `key` of `call` through `decode` (a callable from const Json&
// to a Decoded value); the shell's argument error when it is missing or
// does not decode.
template <typename Decode>
auto command_arg(const Invocation& call, std::string_view key, Decode&& decode)
    -> std::expected<typename std::invoke_result_t<Decode&, const Json&>::value_type, Error> {
  auto it = call.args.find(key);
  if (it == call.args.end())
    return std::unexpected(invalid_args(key, call.command, missing_required_key(call.command, key)));
  auto decoded = std::forward<Decode>(decode)(*it);
  if (!decoded) return std::unexpected(invalid_args(key, call.command, decoded.error()));
  return std::move(*decoded);
}

}  // namespace shell
