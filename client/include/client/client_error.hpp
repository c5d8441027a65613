#pragma once
// The error of the VPN engine's client side: adapter and socket set-up.

#include <string>

#include "base/error.hpp"
#include "platform/io_error.hpp"

namespace client {

class ClientError {
 public:
  enum class Kind { Io, OpenOrCreateTap, TurnOnTap, SetIp };

  static ClientError io(platform::IoError error) { return {Kind::Io, std::move(error)}; }
  static ClientError open_or_create_tap(platform::IoError error) { return {Kind::OpenOrCreateTap, std::move(error)}; }
  static ClientError turn_on_tap(platform::IoError error) { return {Kind::TurnOnTap, std::move(error)}; }
  static ClientError set_ip(platform::IoError error) { return {Kind::SetIp, std::move(error)}; }

  Kind kind() const { return kind_; }
  const platform::IoError& io_error() const { return error_; }

  // Io shows the I/O error unchanged; the others put it into their template,
  // e.g. "Failed to open or create TAP: {}".
  std::string display() const;
  // "OpenOrCreateTap(<the I/O error's debug form>)".
  std::string debug() const;
  // The next error in the chain: none for every variant (the I/O error's
  // text is already part of the display form, and an operating-system error
  // has no source of its own).
  const platform::IoError* source() const { return nullptr; }

  // As the program's general error value, which displays the same.
  base::Error to_error() const { return base::Error(display()); }

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind kind, platform::IoError error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  platform::IoError error_;
};

}  // namespace client
