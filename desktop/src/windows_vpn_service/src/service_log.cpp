#include "windows_vpn_service/service_log.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "platform/files.hpp"
#include "platform/local_time.hpp"

namespace windows_vpn_service {

namespace fs = std::filesystem;
using platform::IoError;
namespace files = platform::files;

namespace {

class ServiceLogger final : public base::log::Logger {
 public:
  explicit ServiceLogger(base::UniqueFd fd) : file_(std::move(fd)) {}

  bool enabled(base::log::Level level, std::string_view) const override {
    return static_cast<int>(level) <= static_cast<int>(base::log::Level::Info);
  }

  void log(const base::log::Record& record) override {
    if (!enabled(record.level, record.target)) return;
    std::string line;
    format_service_log_line(line, record.message, record);
    line.push_back('\n');
    append_line(std::move(line));
  }

 private:
  // One line per call under the mutex: lines never interleave and have
  // reached the system when the call returns. A line that does not go
  // whole (a full disk) is lost whole: the file is cut back to where it
  // ended, and when even that fails the next line starts on a line of its
  // own.
  void append_line(std::string line) {
    std::lock_guard lock(mutex_);
    if (cut_short_) line.insert(line.begin(), '\n');
    auto appended = file_.append_whole(line);
    cut_short_ = !appended && !appended.error().cut_back;
  }

  files::File file_;
  std::mutex mutex_;
  bool cut_short_ = false;
};

IoError not_a_regular_file() {
  return IoError::custom(platform::ErrorKind::InvalidInput, "the service log's place is not a regular file");
}

IoError linked_file() {
  return IoError::custom(platform::ErrorKind::InvalidInput, "the service log's file has another name too");
}

IoError linked_directory() {
  return IoError::custom(platform::ErrorKind::InvalidInput, "the service log's directory is a symbolic link");
}

}  // namespace

std::optional<std::int32_t> local_utc_offset(std::chrono::system_clock::time_point utc) {
  const auto known = platform::utc_offset_seconds(utc);
  if (!known) return std::nullopt;
  const long offset = *known;
  if (offset <= -26 * 3600 || offset >= 26 * 3600) return std::nullopt;
  return static_cast<std::int32_t>(offset);
}

std::string format_time_stamp(std::chrono::system_clock::time_point utc, std::optional<std::int32_t> offset_seconds) {
  using namespace std::chrono;
  auto shifted = utc + seconds(offset_seconds.value_or(0));
  auto day = floor<days>(shifted);
  year_month_day ymd{day};
  auto in_day = shifted - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto us = duration_cast<microseconds>(in_day - h - m - s);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(), m.count(),
                     s.count(), us.count(), offset_seconds ? "" : "Z");
}

void format_service_log_line(std::string& out, std::string_view message, const base::log::Record& record) {
  auto now = std::chrono::system_clock::now();
  auto offset = local_utc_offset(now);
  // Without an offset the time is taken afresh, as UTC.
  std::string stamp =
      offset ? format_time_stamp(now, offset) : format_time_stamp(std::chrono::system_clock::now(), std::nullopt);
  out += fmt::format("[{}][{}] {}", stamp, base::log::level_name(record.level), base::log::escape_controls(message));
}

std::expected<PreparedLog, IoError> open_service_log_file(const fs::path& logging_directory,
                                                          const std::optional<files::FileIdentity>& as) {
  if (as) {
    // The path is the app's: nothing is made or opened there that its user
    // could not make or open.
    std::optional<std::expected<PreparedLog, IoError>> opened;
    auto ran = files::as_file_identity(*as, [&] { opened = open_service_log_file(logging_directory, std::nullopt); });
    if (!ran) return std::unexpected(ran.error());
    return std::move(*opened);
  }
  std::error_code ec;
  fs::create_directories(logging_directory, ec);  // a failure shows at the open

  // The directory comes from the caller and the service has every right:
  // it must be the directory named, not one a link leads to, and the file
  // in it has no other name, so that nothing someone chose elsewhere is
  // appended to, deleted or created. Everything below goes through the one
  // directory opened here.
  auto directory = files::Directory::open(logging_directory);
  if (!directory) {
    const auto err = directory.error().host_errno();
    if (err == ELOOP || err == ENOTDIR) {
      auto at = files::link_info(logging_directory);
      if (at && at->type == files::FileType::SymbolicLink) return std::unexpected(linked_directory());
    }
    return std::unexpected(std::move(directory.error()));
  }
  const std::string name(SERVICE_LOG_FILE_NAME);

  PreparedLog prepared;
  if (auto st = directory->entry_info(name)) {
    // Whatever is not a plain file of its own here is left alone.
    if (st->type != files::FileType::Regular) return std::unexpected(not_a_regular_file());
    if (st->links != 1) return std::unexpected(linked_file());
    if (st->size > SERVICE_LOG_SIZE_LIMIT) {
      if (auto removed = directory->remove(name); !removed) prepared.kept = removed.error();
    }
  } else if (st.error().host_errno() != ENOENT) {
    prepared.kept = st.error();
  }

  // A link or a FIFO put in place meanwhile is refused rather than followed
  // or waited on; the check after the open covers every other kind of file,
  // and a hard link made meanwhile.
  auto file = directory->open_append(name, 0644);
  if (!file) {
    if (file.error().host_errno() == ELOOP) return std::unexpected(not_a_regular_file());
    return std::unexpected(file.error());
  }
  auto opened = file->info();
  if (!opened || opened->type != files::FileType::Regular || opened->links != 1) {
    const bool regular = opened && opened->type == files::FileType::Regular;
    return std::unexpected(regular ? linked_file() : not_a_regular_file());
  }
  (void)file->set_blocking();
  prepared.fd = file->release();
  return prepared;
}

std::unique_ptr<base::log::Logger> make_service_logger(base::UniqueFd fd) {
  return std::make_unique<ServiceLogger>(std::move(fd));
}

std::expected<void, IoError> setup_service_log(const fs::path& logging_directory,
                                               const std::optional<files::FileIdentity>& as) {
  auto prepared = open_service_log_file(logging_directory, as);
  if (!prepared) return std::unexpected(prepared.error());
  if (!base::log::set_logger(make_service_logger(std::move(prepared->fd))))
    return std::unexpected(IoError::custom(platform::ErrorKind::AlreadyExists, "a logger is already installed"));
  base::log::set_max_level(base::log::LevelFilter::Info);
  if (prepared->kept)
    base::log::error(SERVICE_LOG_TARGET, "Can't delete old service log file: {}", prepared->kept->display());
  return {};
}

}  // namespace windows_vpn_service
