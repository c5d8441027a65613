/*
 * Builds the text forms of ClientError: display() puts the I/O error's display text into a fixed
 * template per kind, and debug() wraps the I/O error's debug form in the kind's name.
 */
#include "client/client_error.hpp"

#include <fmt/format.h>

namespace client {

namespace {

const char* kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Io: return "Io";
    case ClientError::Kind::OpenOrCreateTap: return "OpenOrCreateTap";
    case ClientError::Kind::TurnOnTap: return "TurnOnTap";
    case ClientError::Kind::SetIp: return "SetIp";
  }
  // Reached only for a value outside the four enumerators, and such a value is named Io.
  return "Io";
}

}  // namespace

std::string ClientError::display() const {
  switch (kind_) {
    case Kind::Io: return error_.display();
    case Kind::OpenOrCreateTap: return fmt::format("Failed to open or create TAP: {}", error_.display());
    case Kind::TurnOnTap: return fmt::format("Failed to turn on TAP: {}", error_.display());
    case Kind::SetIp: return fmt::format("Failed to set IP to TAP: {}", error_.display());
  }
  return error_.display();
}

std::string ClientError::debug() const { return fmt::format("{}({})", kind_name(kind_), error_.debug()); }

}  // namespace client
