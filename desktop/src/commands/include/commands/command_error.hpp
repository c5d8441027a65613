#pragma once
// The error of the VPN commands, and the form in which it reaches the page.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "ipc/channel.hpp"
#include "platform/io_error.hpp"
#include "shell/context.hpp"
#include "shell/error.hpp"

namespace commands {

inline constexpr std::string_view LOST_CONNECTION_TEXT = "Lost connection with VPN service";
inline constexpr std::string_view TIMEOUT_TEXT = "Timed out when waiting for VPN service respond";

class CommandError {
 public:
  // In the order of the variants.
  enum class Kind { Io, Shell, Ipc, Service, LostConnection, Timeout };

  static CommandError io(platform::IoError e) { return CommandError(Value(std::in_place_index<0>, std::move(e))); }
  static CommandError shell(shell::Error e) { return CommandError(Value(std::in_place_index<1>, std::move(e))); }
  static CommandError ipc(ipc::ChannelError e) { return CommandError(Value(std::in_place_index<2>, std::move(e))); }
  // A general error: only its outermost message is shown.
  static CommandError service(base::Error e) { return CommandError(Value(std::in_place_index<3>, std::move(e))); }
  static CommandError lost_connection() { return CommandError(Value(std::in_place_index<4>)); }
  static CommandError timeout() { return CommandError(Value(std::in_place_index<5>)); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const base::Error* service_error() const { return std::get_if<3>(&value_); }

  // The wrapped error's own text, or the fixed texts of the last two.
  std::string display() const;

 private:
  struct Fixed {};
  using Value = std::variant<platform::IoError, shell::Error, ipc::ChannelError, base::Error, Fixed, Fixed>;
  explicit CommandError(Value value) : value_(std::move(value)) {}
  Value value_;
};

// The JSON string of the error's display text; the page's call rejects with it.
shell::Json serialize_command_error(CommandError error);

}  // namespace commands
