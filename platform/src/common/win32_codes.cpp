/*
 * Maps errno values to Win32-style error codes, and those codes to an ErrorKind and message text.
 * from_errno picks a code for an errno, or keeps the errno under kHostErrnoFlag; message_of and
 * kind_of look a code up in the kCodes table. Codes missing from the table have no text here and
 * count as Uncategorized.
 */
#include "win32_codes.hpp"

#include <cerrno>

#include "platform/win32_error_codes.hpp"

namespace platform::win32 {

namespace {

// One table row: a code, the ErrorKind it reports, and its message text.
struct CodeInfo {
  std::uint32_t code;
  ErrorKind kind;
  std::string_view message;
};

// The error constants are signed; this keeps their bits as the unsigned value the table compares
// against.
constexpr std::uint32_t u(std::int32_t code) { return static_cast<std::uint32_t>(code); }

// The system's wording of each code, as the Windows message table gives it.
constexpr CodeInfo kCodes[] = {
    {u(ERROR_SUCCESS), ErrorKind::Uncategorized, "The operation completed successfully."},
    {u(ERROR_INVALID_FUNCTION), ErrorKind::Uncategorized, "Incorrect function."},
    {u(ERROR_FILE_NOT_FOUND), ErrorKind::NotFound, "The system cannot find the file specified."},
    {u(ERROR_PATH_NOT_FOUND), ErrorKind::NotFound, "The system cannot find the path specified."},
    {u(ERROR_ACCESS_DENIED), ErrorKind::PermissionDenied, "Access is denied."},
    {u(ERROR_INVALID_HANDLE), ErrorKind::Uncategorized, "The handle is invalid."},
    {u(ERROR_NOT_ENOUGH_MEMORY), ErrorKind::OutOfMemory,
     "Not enough memory resources are available to process this command."},
    {u(ERROR_INVALID_DATA), ErrorKind::InvalidData, "The data is invalid."},
    {u(ERROR_WRITE_PROTECT), ErrorKind::Uncategorized, "The media is write protected."},
    {u(ERROR_GEN_FAILURE), ErrorKind::Uncategorized, "A device attached to the system is not functioning."},
    {u(ERROR_NOT_SUPPORTED), ErrorKind::Unsupported, "The request is not supported."},
    {u(ERROR_DEV_NOT_EXIST), ErrorKind::Uncategorized,
     "The specified network resource or device is no longer available."},
    {u(ERROR_FILE_EXISTS), ErrorKind::AlreadyExists, "The file exists."},
    {u(ERROR_INVALID_PARAMETER), ErrorKind::InvalidInput, "The parameter is incorrect."},
    {u(ERROR_BROKEN_PIPE), ErrorKind::BrokenPipe, "The pipe has been ended."},
    {u(ERROR_DISK_FULL), ErrorKind::Uncategorized, "There is not enough space on the disk."},
    {u(ERROR_CALL_NOT_IMPLEMENTED), ErrorKind::Unsupported, "This function is not supported on this system."},
    {u(ERROR_INVALID_NAME), ErrorKind::InvalidInput,
     "The filename, directory name, or volume label syntax is incorrect."},
    {u(ERROR_SEM_TIMEOUT), ErrorKind::TimedOut, "The semaphore timeout period has expired."},
    {u(ERROR_INSUFFICIENT_BUFFER), ErrorKind::Uncategorized, "The data area passed to a system call is too small."},
    {u(ERROR_BUSY), ErrorKind::Uncategorized, "The requested resource is in use."},
    {u(ERROR_ALREADY_EXISTS), ErrorKind::AlreadyExists, "Cannot create a file when that file already exists."},
    {u(ERROR_NO_DATA), ErrorKind::BrokenPipe, "The pipe is being closed."},
    {u(WAIT_TIMEOUT), ErrorKind::TimedOut, "The wait operation timed out."},
    {u(ERROR_NO_MORE_ITEMS), ErrorKind::Uncategorized, "No more data is available."},
    {u(ERROR_IO_PENDING), ErrorKind::Uncategorized, "Overlapped I/O operation is in progress."},
    {u(ERROR_INVALID_SERVICE_CONTROL), ErrorKind::Uncategorized,
     "The requested control is not valid for this service."},
    {u(ERROR_SERVICE_NO_THREAD), ErrorKind::Uncategorized, "A thread could not be created for the service."},
    {u(ERROR_INVALID_SERVICE_ACCOUNT), ErrorKind::Uncategorized,
     "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {u(ERROR_PROCESS_ABORTED), ErrorKind::Uncategorized, "The process terminated unexpectedly."},
    {u(ERROR_DUPLICATE_SERVICE_NAME), ErrorKind::Uncategorized,
     "The name is already in use as either a service name or a service display name."},
    {u(ERROR_SERVICE_NOT_IN_EXE), ErrorKind::Uncategorized,
     "The executable program that this service is configured to run in does not implement the service."},
    {u(ERROR_SERVICE_REQUEST_TIMEOUT), ErrorKind::Uncategorized,
     "The service did not respond to the start or control request in a timely fashion."},
    {u(ERROR_SERVICE_ALREADY_RUNNING), ErrorKind::Uncategorized, "An instance of the service is already running."},
    {u(ERROR_SERVICE_DISABLED), ErrorKind::Uncategorized,
     "The service cannot be started, either because it is disabled or because it has no enabled devices "
     "associated with it."},
    {u(ERROR_SERVICE_DOES_NOT_EXIST), ErrorKind::Uncategorized,
     "The specified service does not exist as an installed service."},
    {u(ERROR_SERVICE_CANNOT_ACCEPT_CTRL), ErrorKind::Uncategorized,
     "The service cannot accept control messages at this time."},
    {u(ERROR_SERVICE_NOT_ACTIVE), ErrorKind::Uncategorized, "The service has not been started."},
    {u(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), ErrorKind::Uncategorized,
     "The service process could not connect to the service controller."},
    {u(ERROR_SERVICE_MARKED_FOR_DELETE), ErrorKind::Uncategorized,
     "The specified service has been marked for deletion."},
    {u(ERROR_SERVICE_EXISTS), ErrorKind::Uncategorized, "The specified service already exists."},
    {u(ERROR_IO_DEVICE), ErrorKind::Uncategorized,
     "The request could not be performed because of an I/O device error."},
    {u(ERROR_NOT_FOUND), ErrorKind::NotFound, "Element not found."},
    {u(RPC_S_SERVER_UNAVAILABLE), ErrorKind::Uncategorized, "The RPC server is unavailable."},
    {u(RPC_S_CALL_FAILED), ErrorKind::Uncategorized, "The remote procedure call failed."},
    {u(ERROR_TIMEOUT), ErrorKind::TimedOut, "This operation returned because the timeout period expired."},
    {u(WSAEINTR), ErrorKind::Uncategorized, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {u(WSAEBADF), ErrorKind::Uncategorized, "The file handle supplied is not valid."},
    {u(WSAEACCES), ErrorKind::PermissionDenied,
     "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {u(WSAEINVAL), ErrorKind::InvalidInput, "An invalid argument was supplied."},
    {u(WSAEWOULDBLOCK), ErrorKind::WouldBlock, "A non-blocking socket operation could not be completed immediately."},
    {u(WSAEMSGSIZE), ErrorKind::Uncategorized,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {u(WSAEADDRINUSE), ErrorKind::AddrInUse,
     "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {u(WSAEADDRNOTAVAIL), ErrorKind::AddrNotAvailable, "The requested address is not valid in its context."},
    {u(WSAENETDOWN), ErrorKind::Uncategorized, "A socket operation encountered a dead network."},
    {u(WSAENETUNREACH), ErrorKind::NetworkUnreachable, "A socket operation was attempted to an unreachable network."},
    {u(WSAECONNABORTED), ErrorKind::Uncategorized,
     "An established connection was aborted by the software in your host machine."},
    {u(WSAECONNRESET), ErrorKind::ConnectionReset, "An existing connection was forcibly closed by the remote host."},
    {u(WSAENOTCONN), ErrorKind::Uncategorized,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending "
     "on a datagram socket using a sendto call) no address was supplied."},
    {u(WSAETIMEDOUT), ErrorKind::TimedOut,
     "A connection attempt failed because the connected party did not properly respond after a period of time, "
     "or established connection failed because connected host has failed to respond."},
    {u(WSAECONNREFUSED), ErrorKind::ConnectionRefused,
     "No connection could be made because the target machine actively refused it."},
    {u(WSAEHOSTUNREACH), ErrorKind::Uncategorized, "A socket operation was attempted to an unreachable host."},
    {u(ERROR_MORE_DATA), ErrorKind::Uncategorized, "More data is available."},
    {u(ERROR_OPERATION_ABORTED), ErrorKind::Uncategorized,
     "The I/O operation has been aborted because of either a thread exit or an application request."},
    {u(ERROR_KEY_DELETED), ErrorKind::Uncategorized,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {u(ERROR_OBJECT_ALREADY_EXISTS), ErrorKind::AlreadyExists, "The object already exists."},
    {u(ERROR_KEY_DOES_NOT_EXIST), ErrorKind::Uncategorized,
     "The registry key does not exist in the device information set."},
    {u(ERROR_INVALID_CLASS), ErrorKind::Uncategorized, "The class is not valid."},
    {u(ERROR_NO_SUCH_DEVINST), ErrorKind::Uncategorized, "The device instance does not exist in the hardware tree."},
    {u(ERROR_NO_DRIVER_SELECTED), ErrorKind::Uncategorized,
     "There is no driver selected for the device information set or element."},
    {u(ERROR_NO_ASSOCIATED_SERVICE), ErrorKind::Uncategorized,
     "The installation failed because a function driver was not specified for this device instance."},
};

// Linear scan in table order, so the first row with the code wins; codes not listed give nullptr.
const CodeInfo* find(std::uint32_t code) {
  for (const auto& info : kCodes)
    if (info.code == code) return &info;
  return nullptr;
}

}  // namespace

// nullopt for an unlisted code lets system_message fall through to its errno path and then to its
// generic text.
std::optional<std::string_view> message_of(std::uint32_t code) {
  if (const auto* info = find(code)) return info->message;
  return std::nullopt;
}

// Unlisted codes, including flagged errno values, count as Uncategorized.
ErrorKind kind_of(std::uint32_t code) {
  if (const auto* info = find(code)) return info->kind;
  return ErrorKind::Uncategorized;
}

// Each errno with its own case maps to a listed code, and that row's kind is what kind_of_code
// reports; ENOENT, for example, gives ERROR_FILE_NOT_FOUND and so NotFound.
std::uint32_t from_errno(int err) {
  switch (err) {
    // 0 maps to success, which the table lists with kind Uncategorized.
    case 0: return u(ERROR_SUCCESS);
    case ENOENT: return u(ERROR_FILE_NOT_FOUND);
    case ENODEV:
    // ENODEV and ENXIO are reported the same way as a missing file, so both read as NotFound.
    case ENXIO: return u(ERROR_FILE_NOT_FOUND);
    // A TAP queue whose interface was deleted.
    case EBADFD: return u(ERROR_DEV_NOT_EXIST);
    // EROFS takes the write-protect code, which the table lists as Uncategorized.
    case EROFS: return u(ERROR_WRITE_PROTECT);
    case EACCES:
    // Both permission errnos share one code, so callers see PermissionDenied for either.
    case EPERM: return u(ERROR_ACCESS_DENIED);
    // A bad descriptor takes the invalid-handle code, kind Uncategorized.
    case EBADF: return u(ERROR_INVALID_HANDLE);
    // ENOMEM yields OutOfMemory.
    case ENOMEM: return u(ERROR_NOT_ENOUGH_MEMORY);
    // EINVAL yields InvalidInput.
    case EINVAL: return u(ERROR_INVALID_PARAMETER);
    // EEXIST takes ERROR_ALREADY_EXISTS rather than ERROR_FILE_EXISTS; both rows carry
    // AlreadyExists, and only the message differs.
    case EEXIST: return u(ERROR_ALREADY_EXISTS);
    // EPIPE takes ERROR_NO_DATA rather than ERROR_BROKEN_PIPE; both rows carry BrokenPipe, but the
    // text says the pipe is being closed.
    case EPIPE: return u(ERROR_NO_DATA);
    // A full disk has no dedicated kind and reports Uncategorized.
    case ENOSPC: return u(ERROR_DISK_FULL);
    case EBUSY: return u(ERROR_BUSY);
    // EIO takes the I/O device error code, kind Uncategorized.
    case EIO: return u(ERROR_IO_DEVICE);
    // Time-outs take the socket code, which yields TimedOut.
    case ETIMEDOUT: return u(WSAETIMEDOUT);
    // EOPNOTSUPP yields Unsupported.
    case EOPNOTSUPP: return u(ERROR_NOT_SUPPORTED);
    // EINTR takes the socket interruption code, kind Uncategorized.
    case EINTR: return u(WSAEINTR);
    // On Linux EWOULDBLOCK equals EAGAIN, so this one case covers both and yields WouldBlock.
    case EAGAIN: return u(WSAEWOULDBLOCK);
    // An oversized record reports Uncategorized.
    case EMSGSIZE: return u(WSAEMSGSIZE);
    // From here on, socket errnos take the Winsock code of the same meaning, and the table
    // supplies each kind; EADDRINUSE, for example, yields AddrInUse.
    case EADDRINUSE: return u(WSAEADDRINUSE);
    case EADDRNOTAVAIL: return u(WSAEADDRNOTAVAIL);
    // A downed network has no dedicated kind and reports Uncategorized.
    case ENETDOWN: return u(WSAENETDOWN);
    case ENETUNREACH: return u(WSAENETUNREACH);
    // An aborted connection reports Uncategorized, unlike a reset, which reports ConnectionReset.
    case ECONNABORTED: return u(WSAECONNABORTED);
    case ECONNRESET: return u(WSAECONNRESET);
    // A socket that is not connected reports Uncategorized.
    case ENOTCONN: return u(WSAENOTCONN);
    case ECONNREFUSED: return u(WSAECONNREFUSED);
    // An unreachable host reports Uncategorized, while an unreachable network reports
    // NetworkUnreachable.
    case EHOSTUNREACH: return u(WSAEHOSTUNREACH);
    // Any other errno keeps its number under kHostErrnoFlag. hresult_from_win32 leaves such a code
    // unchanged, system_message strips the flag and uses strerror, and kind_of reports
    // Uncategorized. ELOOP, for example, has no case here and becomes kHostErrnoFlag | ELOOP.
    default: return kHostErrnoFlag | static_cast<std::uint32_t>(err);
  }
}

}  // namespace platform::win32
