#pragma once
// Decoders of the native commands' own argument types, in the words of the
// shell's argument errors (shell/command_args.hpp).

#include <string>
#include <string_view>

#include "ipc/app_messages.hpp"
#include "shell/command_args.hpp"

namespace commands {

// "10.1.2.3:4000" or "[2001:db8::1]:4000"; a non-string is an invalid type
// naming "socket address", a bad text "invalid socket address syntax".
shell::Decoded<ipc::SocketAddress> decode_socket_address(const shell::Json& value);
// Dotted IPv4; "IPv4 address" and "invalid IPv4 address syntax".
shell::Decoded<ipc::Ipv4Address> decode_ipv4_address(const shell::Json& value);
// An absolute URL, kept as written.
shell::Decoded<std::string> decode_absolute_url(const shell::Json& value);

// The text forms alone; false on bad syntax.
bool parse_socket_address(std::string_view text, ipc::SocketAddress& out);
bool parse_ipv4_address(std::string_view text, ipc::Ipv4Address& out);

}  // namespace commands
