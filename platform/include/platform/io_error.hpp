#pragma once
// The operating-system layer's I/O error, the one error of its interface:
// either a Windows error code (plain Win32 or HRESULT form) with its kind and
// the system's message text, or a kind with an optional text of the
// program's own. One made of a host errno value keeps that value too, for
// callers that speak the host's codes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AddrNotAvailable,
  NetworkUnreachable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  UnexpectedEof,
  OutOfMemory,
  Unsupported,
  Uncategorized,
  Other,
};

// "NotFound", "TimedOut", ...
std::string_view kind_name(ErrorKind kind);
// "entity not found", "timed out", ...
std::string_view kind_description(ErrorKind kind);

// 0x80070000 combined with the low 16 bits of a positive Win32 code; any
// other value (0 included) unchanged, and so is a host errno that has no
// Windows code (win32_from_errno), which keeps the host's text.
std::int32_t hresult_from_win32(std::int32_t code);

// The system's message text for a Windows code, plain or HRESULT form.
std::string system_message(std::int32_t code);

// The kind a plain Win32 code stands for; HRESULT-form codes are Uncategorized.
ErrorKind kind_of_code(std::int32_t code);

// The Windows code that a host errno value stands for.
std::int32_t win32_from_errno(int err);

// The host's own text for an errno value ("No such file or directory").
std::string errno_message(int err);

class IoError {
 public:
  static IoError from_os(std::int32_t code) { return IoError(code); }
  // The adapter layer's convention: the HRESULT form of a Win32 code.
  static IoError from_win32_hresult(std::int32_t win32) { return IoError(hresult_from_win32(win32)); }
  static IoError from_errno(int err) { return IoError(win32_from_errno(err), err); }
  static IoError last_errno();
  static IoError custom(ErrorKind kind, std::string text) { return IoError(kind, std::move(text)); }
  // A bare kind: displays as the kind's description.
  static IoError from_kind(ErrorKind kind) { return IoError(kind, std::nullopt); }

  std::optional<std::int32_t> raw_os_error() const { return code_; }
  // The host errno value it was made of, if any.
  std::optional<int> host_errno() const { return errno_; }
  ErrorKind kind() const { return kind_; }
  // The program's own text, when it gave one.
  const std::optional<std::string>& text() const { return text_; }

  // "{message} (os error {code})", the text, or the kind's description.
  std::string display() const;
  // Os { code: .., kind: .., message: ".." } / Custom { kind: .., error: ".." } / Kind(..)
  std::string debug() const;

  // The same error as Windows would report it: the host errno is not compared.
  friend bool operator==(const IoError& a, const IoError& b) {
    return a.code_ == b.code_ && a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  explicit IoError(std::int32_t code, std::optional<int> host_errno = std::nullopt)
      : code_(code), kind_(kind_of_code(code)), errno_(host_errno) {}
  IoError(ErrorKind kind, std::optional<std::string> text) : kind_(kind), text_(std::move(text)) {}

  std::optional<std::int32_t> code_;
  ErrorKind kind_ = ErrorKind::Other;
  std::optional<std::string> text_;
  std::optional<int> errno_;
};

}  // namespace platform
