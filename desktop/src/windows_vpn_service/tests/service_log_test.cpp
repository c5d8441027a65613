/*
 * Tests the service log. open_service_log_file prepares quarro-lan-vpn-service.log in a directory,
 * starts it over when it exceeds 40000 bytes, and refuses anything but a regular file reached
 * without links. make_service_logger writes one formatted line per record at Info and above to the
 * returned descriptor. setup_service_log does both and installs the logger process-wide, so the
 * tests using it run inside EXPECT_EXIT child processes. The time-stamp and line formatters are
 * checked on fixed inputs.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "platform_testing/sized_tmpfs.hpp"
#include "platform_testing/temp_dir.hpp"
#include "windows_vpn_service/service_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace windows_vpn_service;
using namespace std::chrono;

// Each test gets its own temporary directory; file() is the log's fixed name inside it.
class ServiceLog : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "quarro-lan-vpn-service.log"; }
  void write_bytes(const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::testing::TempDir temp_{"svc-log-test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(ServiceLog, SizeLimitIsTestedOnceAtSetUp) {
  struct Case {
    std::size_t size;
    std::size_t after;
  };
  // 40000 bytes is kept as is, 40001 leaves an empty file, and 10 is kept. `kept` is false in all
  // three.
  for (const Case c : {Case{40000, 40000}, Case{40001, 0}, Case{10, 10}}) {
    write_bytes(file(), c.size);
    auto prepared = open_service_log_file(dir_);
    ASSERT_TRUE(prepared) << c.size;
    EXPECT_FALSE(prepared->kept);
    EXPECT_EQ(fs::file_size(file()), c.after) << c.size;
  }
}

TEST_F(ServiceLog, MissingDirectoryIsCreatedWithItsParents) {
  auto nested = dir_ / "a" / "b" / "c";
  // Three missing directory levels are created along with the file.
  auto prepared = open_service_log_file(nested);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(fs::is_regular_file(nested / "quarro-lan-vpn-service.log"));
}

TEST_F(ServiceLog, UnusableDirectoryFailsTheSetUp) {
  // The path names a regular file, so the directory cannot be made or used.
  write_bytes(dir_ / "plain", 1);
  EXPECT_FALSE(open_service_log_file(dir_ / "plain"));
}

TEST_F(ServiceLog, NothingButARegularFileIsFollowedOrDeleted) {
  // A link to a large file elsewhere: neither the link nor its target is
  // touched, and nothing is appended to the target.
  auto target = dir_ / "elsewhere";
  write_bytes(target, 50000);
  // A link to a 50000-byte file is refused with this message; the link stays, and its target is
  // neither emptied nor appended to.
  fs::create_symlink(target, file());
  auto linked = open_service_log_file(dir_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "the service log's place is not a regular file");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::file_size(target), 50000u);

  fs::remove(file());
  // A dangling link is refused without creating its target. A FIFO or directory at the name is
  // refused and left as it was.
  fs::create_symlink(dir_ / "missing-target", file());
  EXPECT_FALSE(open_service_log_file(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "missing-target"));

  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(open_service_log_file(dir_));
  EXPECT_TRUE(fs::is_fifo(file()));

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(open_service_log_file(dir_));
  EXPECT_TRUE(fs::is_directory(file()));
}

// A hard link at the file's name, or a logging directory that is a
// symbolic link, leads the service to a file someone else chose: refused,
// and the chosen file is neither appended to, deleted, nor created.
TEST_F(ServiceLog, LinksToAFileChosenElsewhereAreRefused) {
  struct Case {
    const char* name;
    std::size_t size;  // of the file elsewhere
    bool directory_link;
  };
  // The large cases are over the size limit, showing the chosen file is not emptied either.
  for (const Case c : {Case{"hard link", 10, false}, Case{"hard link to a large file", 50000, false},
                       Case{"directory link", 10, true}, Case{"directory link, large file", 50000, true}}) {
    SCOPED_TRACE(c.name);
    auto elsewhere = dir_ / "elsewhere";
    fs::create_directory(elsewhere);
    auto chosen = elsewhere / "quarro-lan-vpn-service.log";
    write_bytes(chosen, c.size);
    fs::path logging_directory = dir_;
    if (c.directory_link) {
      logging_directory = dir_ / "logs";
      fs::create_directory_symlink(elsewhere, logging_directory);
    } else {
      fs::create_hard_link(chosen, file());
    }
    auto prepared = open_service_log_file(logging_directory);
    EXPECT_FALSE(prepared);
    // The chosen file's contents are unchanged, byte for byte.
    EXPECT_EQ(read(chosen), std::string(c.size, 'x'));
    if (c.directory_link) {
      // Not even created there afresh.
      fs::remove(chosen);
      prepared = open_service_log_file(logging_directory);
      EXPECT_FALSE(prepared);
      EXPECT_FALSE(fs::exists(chosen));
    }
    fs::remove_all(elsewhere);
    // Cleanup removes whichever path the case created at the log's place.
    fs::remove(logging_directory == dir_ ? file() : logging_directory);
  }
}

// Marks the file append-only (which even root cannot delete); false when
// the file system does not support it.
bool set_append_only(const fs::path& p, bool on) {
  // Opened read-only, which is enough for the flag ioctls. A failed open, get or set returns
  // false, so callers can skip where the file system lacks the flag.
  const base::UniqueFd fd(::open(p.c_str(), O_RDONLY));
  if (!fd) return false;
  int flags = 0;
  bool ok = ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  return ok && ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// The file is over the limit but cannot be deleted. Setup still succeeds, the failure becomes the
// first logged line, and "next" follows, all after the original 40001 bytes. The child exits with
// 2 if setup fails.
TEST_F(ServiceLog, FileThatCannotBeDeletedIsAppendedToAndTheFailureReported) {
  write_bytes(file(), 40001);
  if (!set_append_only(file(), true)) GTEST_SKIP() << "no append-only files here";
  EXPECT_EXIT(
      {
        if (!setup_service_log(dir_)) std::_Exit(2);
        base::log::info("client", "next");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  // Clearing the flag lets the file be read, and removed with the temp directory.
  set_append_only(file(), false);
  std::string text = read(file());
  ASSERT_GT(text.size(), 40001u);
  EXPECT_EQ(text.substr(0, 40001), std::string(40001, 'x'));
  EXPECT_TRUE(std::regex_match(
      text.substr(40001),
      std::regex(R"(\[[^\]]+\]\[ERROR\] Can't delete old service log file: Access is denied\. \(os error 5\)\n)"
                 R"(\[[^\]]+\]\[INFO\] next\n)")))
      << text.substr(40001);
}

// Offsets are in seconds: +3600 moves 14:05:09 to 15:05:09, and −15 h crosses midnight to 23:05:09
// on the previous day. No offset prints UTC with a trailing Z. Fractions are cut, not rounded, to
// microseconds, so 999999999 ns prints .999999.
TEST(ServiceLogFormat, TimeStamps) {
  auto base = sys_days{year{2025} / 3 / 7} + hours{14} + minutes{5} + seconds{9};
  struct Case {
    system_clock::duration past_second;
    std::optional<std::int32_t> offset;
    std::string stamp;
  };
  const Case cases[] = {
      {microseconds{4210}, 0, "2025-03-07 14:05:09.004210"},
      {milliseconds{5}, 0, "2025-03-07 14:05:09.005000"},
      {duration_cast<system_clock::duration>(nanoseconds{999999999}), 0, "2025-03-07 14:05:09.999999"},
      {microseconds{4210}, std::nullopt, "2025-03-07 14:05:09.004210Z"},
      {milliseconds{0}, 3600, "2025-03-07 15:05:09.000000"},
      {milliseconds{0}, -15 * 3600, "2025-03-06 23:05:09.000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_time_stamp(time_point_cast<system_clock::duration>(base) + c.past_second, c.offset), c.stamp);
}

TEST(ServiceLogFormat, LineLayout) {
  std::string out;
  base::log::Record record{base::log::Level::Warn, "any::target", "ignored", std::source_location::current()};
  // The output is the stamp, the level and the second argument, with no newline; the record's own
  // target and message do not appear.
  format_service_log_line(out, "the message", record);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}Z?\]\[WARN\] the message)")))
      << out;
}

TEST_F(ServiceLog, LoggerWritesWholeLinesFromInfoUp) {
  auto prepared = open_service_log_file(dir_);
  ASSERT_TRUE(prepared);
  auto logger = make_service_logger(std::move(prepared->fd));
  auto rec = [](base::log::Level l, std::string_view target, std::string_view m) {
    return base::log::Record{l, target, m, std::source_location::current()};
  };
  // Debug and Trace are disabled, so those records are dropped without being written.
  EXPECT_FALSE(logger->enabled(base::log::Level::Debug, "x"));
  EXPECT_FALSE(logger->enabled(base::log::Level::Trace, "x"));
  logger->log(rec(base::log::Level::Error, "quarro_lan_client::windows_vpn_service", "first"));
  logger->log(rec(base::log::Level::Debug, "client", "never"));
  logger->log(rec(base::log::Level::Info, "client::tap_device", "second\nwith a break"));
  logger->log(rec(base::log::Level::Trace, "client", "never"));
  logger->log(rec(base::log::Level::Warn, "shared", "third"));
  // The file is read only after the logger is destroyed.
  logger.reset();
  std::string text = read(file());
  std::regex line(R"(\[[^\]]+\]\[(ERROR|INFO|WARN)\] )");
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_NE(text.find("][ERROR] first\n"), std::string::npos);
  // A record is one line: the break inside the message is escaped.
  EXPECT_NE(text.find("][INFO] second\\nwith a break\n"), std::string::npos);
  EXPECT_NE(text.find("][WARN] third\n"), std::string::npos);
  EXPECT_EQ(text.find("\r"), std::string::npos);
  // Exactly three line headers, one for each record at Info and above.
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), line), std::sregex_iterator()), 3);
}

TEST_F(ServiceLog, SetUpInstallsTheLoggerAndAppends) {
  // Exactly at the 40000-byte limit, so the file is kept and appended to.
  write_bytes(file(), 40000);
  EXPECT_EXIT(
      {
        if (!setup_service_log(dir_)) std::_Exit(2);
        base::log::debug("x", "not formatted");
        base::log::info("client", "appended {}", 1);
        // Installed once per process.
        std::_Exit(setup_service_log(dir_ / "other") ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
  std::string text = read(file());
  EXPECT_EQ(text.substr(0, 40000), std::string(40000, 'x'));
  EXPECT_TRUE(std::regex_match(text.substr(40000), std::regex(R"(\[[^\]]+\]\[INFO\] appended 1\n)")))
      << text.substr(40000);
}

// A full disk: the record that no longer fits is lost whole, and once there
// is room again the next record starts a line of its own.
TEST_F(ServiceLog, FullDiskLosesWholeRecordsOnly) {
  // A 32 KiB file system with an 8 KiB spare file, so the log fills it after a few dozen records
  // and the spare can later free room.
  platform::testing::SizedTmpfs disk(dir_ / "disk", 32 * 1024);
  write_bytes(disk.path() / "spare", 8 * 1024);
  auto prepared = open_service_log_file(disk.path());
  ASSERT_TRUE(prepared);
  auto logger = make_service_logger(std::move(prepared->fd));
  const fs::path log = disk.path() / "quarro-lan-vpn-service.log";
  const std::string padding(700, 'p');
  auto record = [&](const std::string& message) {
    logger->log(base::log::Record{base::log::Level::Info, "client", message, std::source_location::current()});
  };
  std::uintmax_t size = 0;
  int written = 0;
  // Records of 700 bytes and more until two in a row leave the file as it was.
  for (int stalled = 0, i = 0; stalled < 2 && i < 1000; ++i) {
    record(fmt::format("record {} {}", i, padding));
    const auto now = fs::file_size(log);
    stalled = now == size ? stalled + 1 : 0;
    written += now == size ? 0 : 1;
    size = now;
  }
  // More than ten records fit, so the full-disk state follows real writes.
  ASSERT_GT(written, 10);
  const std::string full = read(log);
  // The last bytes are a newline, so no partial record was left at the end.
  EXPECT_TRUE(full.ends_with("\n")) << full.substr(full.size() > 100 ? full.size() - 100 : 0);

  fs::remove(disk.path() / "spare");
  record("after the disk was full");
  logger.reset();
  const std::string text = read(log);
  std::istringstream lines(text);
  std::regex whole(R"(\[[^\]]+\]\[INFO\] (record \d+ p{700}|after the disk was full))");
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, whole)) << l.substr(0, 80);
  // Each line is a whole record, and their number is the records that grew the file plus the one
  // written after room returned.
  EXPECT_EQ(count, written + 1);
  EXPECT_TRUE(text.ends_with("][INFO] after the disk was full\n"));
}

}  // namespace
