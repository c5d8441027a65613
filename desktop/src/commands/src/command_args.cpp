/*
 * Turns the text forms of IPv4 and socket addresses into the ipc types, and wraps them, together
 * with absolute URLs, as decoders of JSON command arguments. Address text is copied into a
 * bounded, NUL-terminated buffer for inet_pton. Socket addresses are split at the port colon, or
 * at "]:" for bracketed IPv6, and ports and scope ids go through a strict decimal reader. Each
 * decoder first requires a JSON string, then reports a fixed syntax reason when the text does not
 * parse.
 */
#include "commands/command_args.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include <charconv>
#include <cstring>

namespace commands {

namespace {

// Decimal digits only, as the standard parsers read ports and scope ids.
template <typename T>
bool parse_decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // The digit check has already excluded signs, spaces and "0x". from_chars still rejects values
  // too large for T with result_out_of_range, and the end check rejects any unread tail.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// inet_pton reads a terminated string: a NUL inside would end the text early.
bool fits_c_string(std::string_view text, std::size_t max) {
  return text.size() <= max && text.find('\0') == std::string_view::npos;
}

bool parse_ipv6_address(std::string_view text, ipc::Ipv6Address& out) {
  // An address is at most 45 characters.
  if (!fits_c_string(text, 45)) return false;
  // Zero-filled with one byte beyond the 45-character limit, so the copied text is always
  // terminated.
  char buffer[46] = {};
  std::memcpy(buffer, text.data(), text.size());
  return ::inet_pton(AF_INET6, buffer, out.data()) == 1;
}

}  // namespace

bool parse_ipv4_address(std::string_view text, ipc::Ipv4Address& out) {
  // glibc's inet_pton takes exactly four decimal octets without leading zeros.
  if (!fits_c_string(text, 15)) return false;
  char buffer[16] = {};
  std::memcpy(buffer, text.data(), text.size());
  return ::inet_pton(AF_INET, buffer, out.data()) == 1;
}

bool parse_socket_address(std::string_view text, ipc::SocketAddress& out) {
  if (text.starts_with('[')) {
    // The first "]:" ends the host, so "[::1]" without a port finds none and fails.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    std::string_view host = text.substr(1, close - 1);
    ipc::SocketAddressV6 v6;
    // A "%n" suffix is read as a decimal scope id, so "[fe80::1%3]:80" gives scope 3. A named zone
    // such as "%eth0" fails.
    if (auto percent = host.find('%'); percent != std::string_view::npos) {
      if (!parse_decimal(host.substr(percent + 1), v6.scope_id)) return false;
      host = host.substr(0, percent);
    }
    // Both host and port must parse; the port is everything after "]:", which must be digits only.
    if (!parse_ipv6_address(host, v6.ip) || !parse_decimal(text.substr(close + 2), v6.port)) return false;
    out = v6;
    return true;
  }
  // The first colon splits host from port, so an unbracketed IPv6 text leaves a bad host and
  // fails.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  ipc::SocketAddressV4 v4;
  if (!parse_ipv4_address(text.substr(0, colon), v4.ip) || !parse_decimal(text.substr(colon + 1), v4.port))
    return false;
  out = v4;
  return true;
}

namespace {

// A JSON string read by `parse`; `expected` names the type, `syntax` is the
// reason for a text that does not parse.
template <typename T>
shell::Decoded<T> decode_text(const shell::Json& value, std::string_view expected, std::string_view syntax,
                              bool (*parse)(std::string_view, T&)) {
  auto text = shell::decode_string(value, expected);
  if (!text) return std::unexpected(std::move(text.error()));
  T out;
  // Every parse failure gets the same fixed reason; the offending text is not included.
  if (!parse(*text, out)) return std::unexpected(std::string(syntax));
  return out;
}

}  // namespace

shell::Decoded<ipc::SocketAddress> decode_socket_address(const shell::Json& value) {
  return decode_text<ipc::SocketAddress>(value, "socket address", "invalid socket address syntax",
                                         parse_socket_address);
}

shell::Decoded<ipc::Ipv4Address> decode_ipv4_address(const shell::Json& value) {
  return decode_text<ipc::Ipv4Address>(value, "IPv4 address", "invalid IPv4 address syntax", parse_ipv4_address);
}

shell::Decoded<std::string> decode_absolute_url(const shell::Json& value) {
  constexpr std::string_view expected = "a string representing an URL";
  auto text = shell::decode_string(value, expected);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only a full URI with a scheme passes, and the text is returned exactly as written.
  if (boost::urls::parse_uri(*text)) return std::move(*text);
  // A text that parses as a relative reference, such as "/login", gets a more specific reason than
  // text that parses as neither.
  const std::string_view reason =
      boost::urls::parse_relative_ref(*text) ? std::string_view("relative URL without a base") : expected;
  return std::unexpected(shell::invalid_value(shell::describe_string(*text), reason));
}

}  // namespace commands
