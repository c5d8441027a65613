/*
 * Gives Windows error numbers as int32 constants in namespace platform, so host code can report
 * and compare failures by their Windows names. System codes come first, then Winsock codes, then
 * SetupAPI codes with their top bits set. Since these are declared names rather than macros, this
 * header cannot share a translation unit with a Windows header that defines the same names as
 * macros.
 */
#pragma once
// Windows error codes used by name across the program.

#include <cstdint>

namespace platform {

// Zero is success, so a code tested as a boolean is true only on failure.
inline constexpr std::int32_t ERROR_SUCCESS = 0;
inline constexpr std::int32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::int32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::int32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::int32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::int32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::int32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::int32_t ERROR_INVALID_DATA = 13;
inline constexpr std::int32_t ERROR_WRITE_PROTECT = 19;
inline constexpr std::int32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::int32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::int32_t ERROR_DEV_NOT_EXIST = 55;
inline constexpr std::int32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::int32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::int32_t ERROR_BROKEN_PIPE = 109;
inline constexpr std::int32_t ERROR_DISK_FULL = 112;
inline constexpr std::int32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::int32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr std::int32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::int32_t ERROR_INVALID_NAME = 123;
inline constexpr std::int32_t ERROR_BUSY = 170;
inline constexpr std::int32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::int32_t ERROR_NO_DATA = 232;
inline constexpr std::int32_t ERROR_MORE_DATA = 234;
// WAIT_TIMEOUT lacks the ERROR_ prefix, but it is an int32 like the rest and can be stored and
// compared wherever these codes are.
inline constexpr std::int32_t WAIT_TIMEOUT = 258;
inline constexpr std::int32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::int32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr std::int32_t ERROR_IO_PENDING = 997;
inline constexpr std::int32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr std::int32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr std::int32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr std::int32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::int32_t ERROR_INVALID_SERVICE_ACCOUNT = 1057;
inline constexpr std::int32_t ERROR_SERVICE_DISABLED = 1058;
inline constexpr std::int32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::int32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr std::int32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::int32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::int32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr std::int32_t ERROR_SERVICE_EXISTS = 1073;
// The list is not in numeric order: 1067 follows 1073, and 1018 follows 1083. Search by value
// before adding a code, so one number does not gain two names.
inline constexpr std::int32_t ERROR_PROCESS_ABORTED = 1067;
inline constexpr std::int32_t ERROR_DUPLICATE_SERVICE_NAME = 1078;
inline constexpr std::int32_t ERROR_SERVICE_NOT_IN_EXE = 1083;
inline constexpr std::int32_t ERROR_KEY_DELETED = 1018;
inline constexpr std::int32_t ERROR_IO_DEVICE = 1117;
inline constexpr std::int32_t ERROR_NOT_FOUND = 1168;
// main treats RPC_S_CALL_FAILED from a Shutdown call as the manager having already ended.
inline constexpr std::int32_t RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr std::int32_t RPC_S_CALL_FAILED = 1726;
inline constexpr std::int32_t ERROR_TIMEOUT = 1460;
inline constexpr std::int32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;
// Winsock codes lie in the 10000 range here and differ from the host's errno values, so an errno
// must be translated before it is compared with them.
inline constexpr std::int32_t WSAEINTR = 10004;
inline constexpr std::int32_t WSAEBADF = 10009;
inline constexpr std::int32_t WSAEACCES = 10013;
inline constexpr std::int32_t WSAEINVAL = 10022;
inline constexpr std::int32_t WSAEWOULDBLOCK = 10035;
inline constexpr std::int32_t WSAEMSGSIZE = 10040;
inline constexpr std::int32_t WSAEADDRINUSE = 10048;
inline constexpr std::int32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr std::int32_t WSAENETDOWN = 10050;
inline constexpr std::int32_t WSAENETUNREACH = 10051;
inline constexpr std::int32_t WSAECONNABORTED = 10053;
inline constexpr std::int32_t WSAECONNRESET = 10054;
inline constexpr std::int32_t WSAENOTCONN = 10057;
inline constexpr std::int32_t WSAETIMEDOUT = 10060;
inline constexpr std::int32_t WSAECONNREFUSED = 10061;
inline constexpr std::int32_t WSAEHOSTUNREACH = 10065;
// SetupAPI codes (their HRESULT form is 0x800F0000 | low bits).
inline constexpr std::int32_t ERROR_NO_SUCH_DEVINST = static_cast<std::int32_t>(0xE000020Bu);
// Since C++20, the unsigned literal converts to int32 by wrapping, so these constants are
// negative. They match only a signed 32-bit value holding the same bit pattern.
inline constexpr std::int32_t ERROR_NO_DRIVER_SELECTED = static_cast<std::int32_t>(0xE0000203u);
inline constexpr std::int32_t ERROR_KEY_DOES_NOT_EXIST = static_cast<std::int32_t>(0xE0000204u);
inline constexpr std::int32_t ERROR_INVALID_CLASS = static_cast<std::int32_t>(0xE0000206u);
inline constexpr std::int32_t ERROR_NO_ASSOCIATED_SERVICE = static_cast<std::int32_t>(0xE0000219u);

}  // namespace platform
