#pragma once
// Device files: CreateFileW of a device path, DeviceIoControl, and the
// asynchronous frame stream of a TAP adapter's device file.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "platform/io_error.hpp"

namespace platform {

// The native handle of an open file: a file descriptor on this host.
using native_file_type = int;
inline constexpr native_file_type INVALID_FILE_HANDLE = -1;

// An open file (HANDLE); closed when dropped. Never duplicated.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(native_file_type native) noexcept : native_(native) {}
  ~FileHandle() { reset(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, INVALID_FILE_HANDLE)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      reset();
      native_ = std::exchange(other.native_, INVALID_FILE_HANDLE);
    }
    return *this;
  }

  // CloseHandle, unless the handle is invalid.
  void reset() noexcept;
  native_file_type native_handle() const noexcept { return native_; }
  bool valid() const noexcept { return native_ != INVALID_FILE_HANDLE; }

 private:
  native_file_type native_ = INVALID_FILE_HANDLE;
};

inline constexpr std::uint32_t GENERIC_READ = 0x80000000u;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr std::uint32_t FILE_SHARE_READ = 0x1;
inline constexpr std::uint32_t FILE_SHARE_WRITE = 0x2;
inline constexpr std::uint32_t OPEN_EXISTING = 3;
inline constexpr std::uint32_t FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr std::uint32_t FILE_FLAG_OVERLAPPED = 0x40000000u;

// CreateFileW of a device path "\\.\Global\{GUID}.tap" (the GUID the
// interface's, braced, upper case). ERROR_FILE_NOT_FOUND while no installed
// device has that interface or its interface is not ready yet; ERROR_PATH_NOT_FOUND
// for a path of another form. A second open of a device whose earlier handle
// is still open succeeds; the newest handle then takes every frame the device
// hands out and sends, and each earlier one is cut off: its frame reads and
// writes fail at once (a waiting read ends with the failure) until every
// newer handle has closed, when the newest remaining one takes over again.
// Control requests work on every handle.
std::expected<FileHandle, IoError> CreateFileW(std::u16string_view path, std::uint32_t desired_access,
                                               std::uint32_t share_mode, std::uint32_t creation_disposition,
                                               std::uint32_t flags_and_attributes);

// DeviceIoControl without an overlapped record: returns when the driver has
// answered, with the bytes written to `out`. TAP codes: 0x220004 get MAC (6
// bytes out), 0x22000C get MTU (4 in, 4 out), 0x220018 set media status
// (4 in: 1 connected, 0 disconnected; 4 out). ERROR_INSUFFICIENT_BUFFER when
// `out` is too small, ERROR_INVALID_PARAMETER for a short input,
// ERROR_INVALID_FUNCTION for an unknown code, ERROR_INVALID_HANDLE for an
// invalid handle.
std::expected<std::uint32_t, IoError> DeviceIoControl(const FileHandle& file, std::uint32_t io_control_code,
                                                      std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The frames of an open TAP device file, bound to an executor. One read
// completes with exactly one whole frame (a buffer smaller than the frame gets
// its beginning; give room for MTU + 14 bytes); one write sends exactly one
// whole frame. One read and one write may be outstanding at the same time.
// Operations honour per-operation cancellation (the awaitable's cancellation
// slot) and cancel(): a waiting read then ends at once with
// operation_aborted. Nothing is allocated per frame.
//
// The stream does not own the handle: `file` must stay open while the stream
// exists. One stream per handle at a time.
class FrameStream {
 public:
  using stream_type = boost::asio::posix::stream_descriptor;
  using executor_type = stream_type::executor_type;

  static std::expected<FrameStream, IoError> open(const executor_type& executor, const FileHandle& file) {
    boost::system::error_code ec;
    stream_type stream(executor);
    stream.assign(file.native_handle(), ec);
    // The try_ calls below must never block the calling thread.
    if (!ec) stream.non_blocking(true, ec);
    if (ec) {
      return std::unexpected(IoError::from_errno(ec.value()));
    }
    return FrameStream(std::move(stream));
  }

  FrameStream(FrameStream&&) noexcept = default;
  FrameStream& operator=(FrameStream&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
    }
    return *this;
  }
  ~FrameStream() { release(); }

  executor_type get_executor() noexcept { return stream_.get_executor(); }

  // Completion signature void(boost::system::error_code, std::size_t frame_length).
  template <typename CompletionToken>
  auto async_read_some(boost::asio::mutable_buffer frame, CompletionToken&& token) {
    return stream_.async_read_some(frame, std::forward<CompletionToken>(token));
  }
  // Completion signature void(boost::system::error_code, std::size_t bytes_written).
  template <typename CompletionToken>
  auto async_write_some(boost::asio::const_buffer frame, CompletionToken&& token) {
    return stream_.async_write_some(frame, std::forward<CompletionToken>(token));
  }

  // One frame without waiting: would_block when none is queued (read) or the
  // device has no room (write); otherwise as the asynchronous forms.
  std::size_t try_read_some(boost::asio::mutable_buffer frame, boost::system::error_code& ec) {
    return stream_.read_some(frame, ec);
  }
  std::size_t try_write_some(boost::asio::const_buffer frame, boost::system::error_code& ec) {
    return stream_.write_some(frame, ec);
  }
  // Waits until a try_ call may succeed. Completion signature void(boost::system::error_code).
  template <typename CompletionToken>
  auto async_wait(stream_type::wait_type what, CompletionToken&& token) {
    return stream_.async_wait(what, std::forward<CompletionToken>(token));
  }

  // Ends every outstanding operation with operation_aborted.
  void cancel() {
    boost::system::error_code ignored;
    stream_.cancel(ignored);
  }

 private:
  explicit FrameStream(stream_type stream) : stream_(std::move(stream)) {}
  void release() noexcept {
    if (stream_.is_open()) {
      boost::system::error_code ignored;
      stream_.cancel(ignored);
      (void)stream_.release();
    }
  }

  stream_type stream_;
};

// The adapter layer's error for a failed frame operation: the HRESULT form of
// the Windows code the host error stands for.
inline IoError frame_io_error(const boost::system::error_code& ec) {
  return IoError::from_win32_hresult(win32_from_errno(ec.value()));
}

}  // namespace platform
