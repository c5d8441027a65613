#pragma once
// Named mutexes and message-only windows: what a program needs to keep to one
// instance per user and to hand a second start's command line to the first
// (CreateMutexW, RegisterClassW, CreateWindowExW, FindWindowW, SendMessageW
// with WM_COPYDATA).
//
// On the host the objects live in a per-user directory ($XDG_RUNTIME_DIR,
// else the user's cache folder) that must be owned by the user and writable
// by nobody else: a mutex is a lock file, a
// window a Unix socket served by a thread of its own, which runs the window
// procedure. Names are 1 to 32 characters of [A-Za-z0-9._-], not starting
// with a dot; others fail with ERROR_INVALID_NAME.

#include <cstdint>
#include <expected>
#include <string_view>

#include "platform/handle.hpp"
#include "platform/io_error.hpp"

namespace platform {

inline constexpr std::int32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::int32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr std::int32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr std::int32_t ERROR_CLASS_HAS_WINDOWS = 1412;

namespace detail {
struct MutexState;
void close_state(MutexState* state) noexcept;  // CloseHandle; an owned mutex is released
struct WindowState;
}  // namespace detail

// ---- named mutex

using Mutex = UniqueHandle<detail::MutexState>;

struct CreatedMutex {
  Mutex handle;
  // What GetLastError() says after the call: ERROR_ALREADY_EXISTS when the
  // mutex existed already (the caller then does not own it), else 0.
  std::int32_t last_error = 0;
};

// CreateMutexW(NULL, initial_owner, name). The host keeps only mutexes
// created owned: initial_owner false fails with ERROR_NOT_SUPPORTED. A mutex
// exists while its owner's handle is open, that is at most until the owning
// process ends. Errors: an IoError carrying the Win32 code (ERROR_ACCESS_DENIED when the object
// directory is unsafe or cannot be made).
std::expected<CreatedMutex, IoError> CreateMutexW(bool initial_owner, std::u16string_view name);

// ---- windows and messages

using HWND = detail::WindowState*;  // null: no window
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using ATOM = std::uint16_t;
using WNDPROC = LRESULT (*)(HWND hwnd, std::uint32_t msg, WPARAM wparam, LPARAM lparam);

inline constexpr std::uint32_t WM_CREATE = 0x0001;
inline constexpr std::uint32_t WM_COPYDATA = 0x004A;

inline constexpr std::uint32_t WS_OVERLAPPED = 0x00000000;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000;
inline constexpr std::uint32_t WS_EX_TRANSPARENT = 0x00000020;
inline constexpr std::uint32_t WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr std::uint32_t WS_EX_LAYERED = 0x00080000;
inline constexpr std::uint32_t WS_EX_NOACTIVATE = 0x08000000;

inline constexpr int GWLP_USERDATA = -21;

struct WNDCLASSW {
  WNDPROC lpfnWndProc = nullptr;
  std::u16string_view lpszClassName;
};

// What WM_CREATE's lparam points to.
struct CREATESTRUCTW {
  void* lpCreateParams = nullptr;
  std::u16string_view lpszName;
  std::u16string_view lpszClass;
};

// What WM_COPYDATA's lparam points to.
struct COPYDATASTRUCT {
  std::uintptr_t dwData = 0;
  std::uint32_t cbData = 0;
  const void* lpData = nullptr;
};

// RegisterClassW for this process. Errors: ERROR_CLASS_ALREADY_EXISTS,
// ERROR_INVALID_NAME, ERROR_INVALID_PARAMETER (no window procedure).
std::expected<ATOM, IoError> RegisterClassW(const WNDCLASSW& window_class);
// UnregisterClassW. Errors: ERROR_CLASS_DOES_NOT_EXIST, ERROR_CLASS_HAS_WINDOWS.
std::expected<void, IoError> UnregisterClassW(std::u16string_view class_name);

// CreateWindowExW. The window procedure gets WM_CREATE (lparam: a
// CREATESTRUCTW carrying `param`) before the call returns, and from then on
// the messages other processes send, one at a time on the window's own
// thread. Position, size and styles are kept but mean nothing on the host.
// Errors: ERROR_CLASS_DOES_NOT_EXIST, ERROR_INVALID_NAME, ERROR_ACCESS_DENIED
// (unsafe object directory), or the code of a failing socket call.
std::expected<HWND, IoError> CreateWindowExW(std::uint32_t ex_style, std::u16string_view class_name,
                                             std::u16string_view window_name, std::uint32_t style, int x, int y,
                                             int width, int height, void* param);
// DestroyWindow, for a window of this process; not from its own procedure.
// Errors: ERROR_INVALID_WINDOW_HANDLE, ERROR_ACCESS_DENIED (another
// process's window, or called from the window's own thread).
std::expected<void, IoError> DestroyWindow(HWND hwnd);

// SetWindowLongPtrW / GetWindowLongPtrW for GWLP_USERDATA only (the previous
// value / the value). Errors: ERROR_INVALID_WINDOW_HANDLE, ERROR_INVALID_PARAMETER
// (another index), ERROR_ACCESS_DENIED (another process's window).
std::expected<LONG_PTR, IoError> SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
std::expected<LONG_PTR, IoError> GetWindowLongPtrW(HWND hwnd, int index);

// FindWindowW: a live window of this user with exactly this class and title,
// of any process; null when there is none. Errors: ERROR_INVALID_NAME,
// ERROR_ACCESS_DENIED (unsafe object directory).
std::expected<HWND, IoError> FindWindowW(std::u16string_view class_name, std::u16string_view window_name);

// SendMessageTimeoutW(SMTO_BLOCK): delivers the message and waits at most
// `timeout_ms` for the window procedure's result. WM_COPYDATA carries its
// data across; for any other message wparam and lparam travel as values.
// Errors: ERROR_INVALID_WINDOW_HANDLE (no such window, or it has gone),
// ERROR_TIMEOUT, ERROR_INVALID_PARAMETER (WM_COPYDATA with no data pointer or
// more than 1 MiB), or the code of a failing socket call.
std::expected<LRESULT, IoError> SendMessageTimeoutW(HWND hwnd, std::uint32_t msg, WPARAM wparam, LPARAM lparam,
                                                    std::uint32_t timeout_ms);

// SendMessageW. The host does not wait without limit for another process:
// the wait for the window procedure's result ends after SEND_MESSAGE_LIMIT_MS
// with ERROR_TIMEOUT.
inline constexpr std::uint32_t SEND_MESSAGE_LIMIT_MS = 5000;
inline std::expected<LRESULT, IoError> SendMessageW(HWND hwnd, std::uint32_t msg, WPARAM wparam, LPARAM lparam) {
  return SendMessageTimeoutW(hwnd, msg, wparam, lparam, SEND_MESSAGE_LIMIT_MS);
}

}  // namespace platform
