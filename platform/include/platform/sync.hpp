#pragma once
// Events, waits and the processor yield.

#include <cstdint>
#include <expected>

#include "platform/handle.hpp"
#include "platform/io_error.hpp"

namespace platform {

namespace detail {
struct EventState;
void close_state(EventState* state) noexcept;  // CloseHandle
}  // namespace detail

// An event object (HANDLE); closed when dropped.
using Event = UniqueHandle<detail::EventState>;

inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr std::uint32_t WAIT_TIMEOUT_RESULT = 258;  // same value as the error code WAIT_TIMEOUT

// CreateEventW with no name and default security. An auto-reset event is
// reset by the wait that it releases. Error: an IoError carrying the Win32
// code.
std::expected<Event, IoError> CreateEventW(bool manual_reset, bool initial_state);
// SetEvent / ResetEvent. Error: ERROR_INVALID_HANDLE for an empty event.
std::expected<void, IoError> SetEvent(const Event& event);
std::expected<void, IoError> ResetEvent(const Event& event);

// WaitForSingleObject: WAIT_OBJECT_0 when signalled, WAIT_TIMEOUT_RESULT after
// `timeout_ms` (INFINITE: no limit); a failing wait (WAIT_FAILED) gives the
// Win32 code, ERROR_INVALID_HANDLE for an empty event.
std::expected<std::uint32_t, IoError> WaitForSingleObject(const Event& event, std::uint32_t timeout_ms);

// SwitchToThread: offers the rest of the time slice; true when another thread ran.
bool SwitchToThread();

}  // namespace platform
