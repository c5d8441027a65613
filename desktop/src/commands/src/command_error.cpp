/*
 * Renders a command error as text: wrapped errors give their own display, the two fixed kinds
 * their constant texts. Its JSON form is that text as a string.
 */
#include "commands/command_error.hpp"

namespace commands {

std::string CommandError::display() const {
  switch (value_.index()) {
    case 0: return std::get<0>(value_).display();
    case 1: return std::get<1>(value_).display();
    case 2: return std::get<2>(value_).display();
    case 3: return std::get<3>(value_).display();
    case 4: return std::string(LOST_CONNECTION_TEXT);
    default: return std::string(TIMEOUT_TEXT);
  }
}

shell::Json serialize_command_error(CommandError error) { return shell::Json(error.display()); }

}  // namespace commands
