#pragma once
// The admin service's log file: one line per record at info or above.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "platform/file_identity.hpp"
#include "platform/io_error.hpp"

namespace windows_vpn_service {

inline constexpr std::string_view SERVICE_LOG_FILE_NAME = "quarro-lan-vpn-service.log";
inline constexpr std::uintmax_t SERVICE_LOG_SIZE_LIMIT = 40000;
inline constexpr std::string_view SERVICE_LOG_TARGET = "quarro_lan_client::windows_vpn_service";

// Prepares the file in `logging_directory` and installs the process-wide
// logger. A symbolic link or anything but a regular file at the file's place,
// a file with a second (hard) link, and a logging directory that is itself a
// symbolic link are neither followed nor deleted: the set-up fails instead.
// With `as`, the directory and the file are made, checked and opened with
// that user's rights alone (the file may then be that user's); without, with
// the process's own.
std::expected<void, platform::IoError> setup_service_log(
    const std::filesystem::path& logging_directory,
    const std::optional<platform::files::FileIdentity>& as = std::nullopt);

// The file prepared for appending (step by step as setup_service_log does
// it, without installing anything) and the error to report in its first line.
struct PreparedLog {
  base::UniqueFd fd;
  std::optional<platform::IoError> kept;
};
std::expected<PreparedLog, platform::IoError> open_service_log_file(
    const std::filesystem::path& logging_directory,
    const std::optional<platform::files::FileIdentity>& as = std::nullopt);
// The file logger over an open descriptor: level Info.
std::unique_ptr<base::log::Logger> make_service_logger(base::UniqueFd fd);

// "2025-03-07 14:05:09.004210", or the UTC time with "Z" when there is no
// offset.
std::string format_time_stamp(std::chrono::system_clock::time_point utc, std::optional<std::int32_t> offset_seconds);
// The local UTC offset at `utc`, when it can be determined (less than 26 h).
std::optional<std::int32_t> local_utc_offset(std::chrono::system_clock::time_point utc);

// Appends "[{time}][{level}] {message}" (without the line feed) to `out`.
void format_service_log_line(std::string& out, std::string_view message, const base::log::Record& record);

}  // namespace windows_vpn_service
