/*
 * Turns error codes into names and text for IoError. Codes are Win32-style numbers:
 * hresult_from_win32 and system_message convert between a code and its HRESULT form, while
 * kind_of_code and system_message look codes up in the win32 table. display and debug check the OS
 * code first, then custom text, and otherwise fall back to the kind alone.
 */
#include "platform/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "win32_codes.hpp"

namespace platform {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::PermissionDenied: return "PermissionDenied";
    case ErrorKind::ConnectionRefused: return "ConnectionRefused";
    case ErrorKind::ConnectionReset: return "ConnectionReset";
    case ErrorKind::AddrInUse: return "AddrInUse";
    case ErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case ErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case ErrorKind::BrokenPipe: return "BrokenPipe";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::WouldBlock: return "WouldBlock";
    case ErrorKind::InvalidInput: return "InvalidInput";
    case ErrorKind::InvalidData: return "InvalidData";
    case ErrorKind::TimedOut: return "TimedOut";
    case ErrorKind::UnexpectedEof: return "UnexpectedEof";
    case ErrorKind::OutOfMemory: return "OutOfMemory";
    case ErrorKind::Unsupported: return "Unsupported";
    case ErrorKind::Uncategorized: return "Uncategorized";
    case ErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Other";
}

std::string_view kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AddrNotAvailable: return "address not available";
    case ErrorKind::NetworkUnreachable: return "network unreachable";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::Uncategorized: return "uncategorized error";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

std::int32_t hresult_from_win32(std::int32_t code) {
  // Zero stays success, and negative values are already HRESULTs. A positive code such as 5
  // becomes 0x80070005.
  if (code <= 0) return code;
  // A host errno with no Windows code is no Win32 code either: it keeps its
  // number, and so its text.
  if ((static_cast<std::uint32_t>(code) & win32::kHostErrnoFlag) != 0) return code;
  return static_cast<std::int32_t>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu));
}

std::string system_message(std::int32_t code) {
  auto raw = static_cast<std::uint32_t>(code);
  // HRESULTs of the Win32 facility carry the Win32 code's text.
  if ((raw & 0xFFFF0000u) == 0x80070000u) raw &= 0xFFFFu;
  if (auto text = win32::message_of(raw)) return std::string(*text);
  // A code carrying the host-errno flag (win32_from_errno's fallback) with its top two bits clear
  // is an errno; the flag is stripped and strerror supplies the text.
  if ((raw & win32::kHostErrnoFlag) != 0 && (raw & 0xC0000000u) == 0)
    return errno_message(static_cast<int>(raw & ~win32::kHostErrnoFlag));
  return fmt::format("Unknown error 0x{:X}", static_cast<std::uint32_t>(code));
}

ErrorKind kind_of_code(std::int32_t code) {
  // Negative codes are HRESULTs, which the table does not list.
  if (code < 0) return ErrorKind::Uncategorized;
  return win32::kind_of(static_cast<std::uint32_t>(code));
}

std::int32_t win32_from_errno(int err) { return static_cast<std::int32_t>(win32::from_errno(err)); }

std::string errno_message(int err) { return std::strerror(err); }

IoError IoError::last_errno() { return from_errno(errno); }

std::string IoError::display() const {
  // Code 5, for example, displays as that code's table text followed by (os error 5).
  if (code_) return fmt::format("{} (os error {})", system_message(*code_), *code_);
  if (text_) return *text_;
  return std::string(kind_description(kind_));
}

std::string IoError::debug() const {
  // Doubled braces are literal braces in fmt, so this prints Os { code: ..., kind: ..., message:
  // "..." }.
  if (code_)
    return fmt::format("Os {{ code: {}, kind: {}, message: \"{}\" }}", *code_, kind_name(kind_),
                       system_message(*code_));
  if (text_) return fmt::format("Custom {{ kind: {}, error: \"{}\" }}", kind_name(kind_), *text_);
  return fmt::format("Kind({})", kind_name(kind_));
}

}  // namespace platform
