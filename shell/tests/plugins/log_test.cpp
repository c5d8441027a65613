/*
 * Tests the log plugin and its file writer. format_log_line must give one exact bracketed,
 * zero-padded record per call and escape line breaks inside it. LogFile enforces a 40000-byte
 * limit both at open and before each append, and refuses links and directories. The plugin test
 * installs the process-wide logger over a FakeApp. It logs both from native code and through the
 * "log" command, then matches the written file record by record.
 */
#include "shell/plugins/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "log/log_file.hpp"
#include "plugin_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using shell::plugins::detail::format_log_line;
using shell::plugins::detail::LogFile;
using shell::testing::Call;
using shell::testing::read_file;
using shell::testing::TempDir;

// Fills a file with `size` bytes so a test can start from a chosen existing size.
void write_file(const fs::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Counts directory entries, so the tests can check that a restart leaves no second file behind.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// struct tm counts years from 1900 and months from 0; this takes calendar values instead.
std::tm time_of(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The newline and carriage return in both the target and the message come out as the two
// characters backslash and letter. The record's only real line feed is the one at its end.
TEST(LogLine, AMessageStaysOneLine) {
  // A page's text and location cannot end the record or start a forged one.
  EXPECT_EQ(format_log_line(time_of(2026, 1, 2, 3, 4, 5), base::log::Level::Info, "webview:f@x\n[2026-01-02]",
                            "a\n[2026-01-02][03:04:05][ERROR][quarro_lan_client] forged\r\n"),
            "[2026-01-02][03:04:05][INFO][webview:f@x\\n[2026-01-02]] "
            "a\\n[2026-01-02][03:04:05][ERROR][quarro_lan_client] forged\\r\\n\n");
}

TEST(LogLine, ExactFormZeroPadded) {
  EXPECT_EQ(format_log_line(time_of(2026, 1, 2, 3, 4, 5), base::log::Level::Info, "quarro_lan_client", "started"),
            "[2026-01-02][03:04:05][INFO][quarro_lan_client] started\n");
  // Year 999 is padded to four digits and an empty message still keeps the space after the target.
  EXPECT_EQ(format_log_line(time_of(999, 12, 31, 23, 59, 59), base::log::Level::Warn, "webview", ""),
            "[0999-12-31][23:59:59][WARN][webview] \n");
}

// A file below the limit is kept at open, e.g. 39999 bytes. One at or above it is emptied, e.g.
// 40000 or 40001 bytes become 0.
TEST(LogFile, SizeAtOpenAroundTheLimit) {
  struct Case {
    std::size_t size;
    bool kept;
  } cases[] = {{0, true}, {39999, true}, {40000, false}, {40001, false}};
  for (auto c : cases) {
    TempDir dir;
    fs::path path = dir.path() / "app.log";
    write_file(path, c.size);
    auto file = LogFile::open(path, 40000);
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(fs::file_size(path), c.kept ? c.size : 0) << c.size;
  }
}

// Each row is a write of `pending` bytes into a file opened with `existing` bytes.
TEST(LogFile, RotatesBeforeWritesThatWouldPassTheLimit) {
  struct Case {
    std::size_t existing;
    std::size_t pending;
    std::size_t after;  // the file's size after the write
  } cases[] = {
      {39999, 2, 2},                           // a file kept at open goes at the first write past the limit
      {39999, 1, 40000},                       // reaching the limit exactly is not passing it
      {39990, 11, 11},     {0, 50000, 50000},  // an empty file takes everything
      {100, 40000, 40000},
  };
  for (auto c : cases) {
    TempDir dir;
    fs::path path = dir.path() / "app.log";
    write_file(path, c.existing);
    auto file = LogFile::open(path, 40000);
    ASSERT_TRUE(file) << file.error().display();
    std::string pending(c.pending, 'p');
    // 39999 + 2 = 40001 passes 40000, so the file restarts holding just the 2 new bytes. 39999 + 1
    // = 40000 only reaches the limit, so it is kept. 100 + 40000 restarts and keeps 40000. An
    // empty file takes even 50000 bytes.
    ASSERT_TRUE(file->append(pending));
    EXPECT_EQ(fs::file_size(path), c.after) << c.existing << " + " << c.pending;
    std::string content = read_file(path);
    EXPECT_TRUE(content.ends_with(pending));
    // Exactly one entry shows the old content is dropped, not moved aside.
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(LogFile, OverLimitFileIsStartedAnewAtTheNextWrite) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  auto file = LogFile::open(path, 40000);
  ASSERT_TRUE(file);
  // The first write fills an empty file beyond the limit, so the next write starts the file over.
  ASSERT_TRUE(file->append(std::string(50000, 'a')));
  ASSERT_TRUE(file->append("b\n"));
  EXPECT_EQ(read_file(path), "b\n");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(LogFile, NewFileIsPrivateAndLinksAreRefused) {
  TempDir dir;
  fs::path path = dir.path() / "app.log";
  ASSERT_TRUE(LogFile::open(path, 40000));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file the log creates gets owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, 50000);
  fs::path link = dir.path() / "link.log";
  fs::create_symlink(elsewhere, link);
  // The link points at an over-limit file, so opening it through the link would have emptied that
  // file. The unchanged 50000 bytes show it was left alone.
  auto refused = LogFile::open(link, 40000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("not a regular file"), std::string::npos) << refused.error().display();
  EXPECT_EQ(fs::file_size(elsewhere), 50000u);

  // A directory with a log-like name is refused as well.
  fs::create_directory(dir.path() / "dir.log");
  EXPECT_FALSE(LogFile::open(dir.path() / "dir.log", 40000));
}

// The product name becomes the log file's name and the identifier is not used in the path here;
// the FakeApp's data folder gives the log folder.
shell::Context app_context() {
  shell::Context context;
  context.package.product_name = "Quarro LAN";
  context.identifier = "quarro-lan";
  return context;
}

// "[YYYY-MM-DD][HH:" now, in a zone far from UTC.
std::string local_hour() {
  ::setenv("TZ", "QLT-14", 1);
  ::tzset();
  // strftime cuts the stamp after the hour, so comparisons tolerate minutes and seconds.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "[%Y-%m-%d][%H:", &local);
  return text;
}

// The logger is process-wide: installing it and everything seen through it
// is one test.
TEST(LogPlugin, InstallsLoggerAndTakesPageRecords) {
  TempDir dir;
  (void)local_hour();
  auto app = std::make_shared<shell::testing::FakeApp>(app_context(), dir.path() / "quarro-lan");
  shell::AppHandle handle = app;
  shell::plugins::LogSettings settings;
  // Records go only to the file, at Info and above, stamped with local time.
  settings.stdout_target = false;
  settings.local_time = true;
  settings.level = base::log::LevelFilter::Info;
  shell::plugins::LogPlugin plugin(settings);
  ASSERT_EQ(plugin.name(), "log");
  auto initialised = plugin.initialize(handle);
  ASSERT_TRUE(initialised) << initialised.error().display();
  EXPECT_EQ(base::log::max_level(), base::log::LevelFilter::Info);

  // Taken before the writes and again after them, so a test run that crosses an hour still matches
  // one of the two.
  std::string before = local_hour();
  base::log::info("quarro_lan_client", "hello {}", 1);
  // Debug and trace are below the Info filter, so neither reaches the file.
  base::log::debug("quarro_lan_client", "dropped");
  base::log::trace("quarro_lan_client", "dropped");

  auto call = [&](shell::Json args) {
    Call c("log", std::move(args));
    EXPECT_TRUE(plugin.handle(handle, "log", c.invocation));
    return c.wait();
  };
  // Level 4 is written as WARN, and its location is joined to "webview" with a colon to make the
  // target. The command answers ok with a null value.
  auto answer = call({{"level", 4}, {"message", "from page"}, {"location", "f@app://x/a.js:1:2"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  // Level 5 is ERROR and level 3 is INFO. A missing or null location leaves the target as plain
  // "webview". Levels 2 and 1 are accepted but filtered out like native debug and trace.
  EXPECT_TRUE(call({{"level", 5}, {"message", "no place"}}).ok);
  EXPECT_TRUE(call({{"level", 3}, {"message", "null place"}, {"location", nullptr}}).ok);
  EXPECT_TRUE(call({{"level", 2}, {"message", "page debug"}}).ok);
  EXPECT_TRUE(call({{"level", 1}, {"message", "page trace"}}).ok);

  // Each bad argument names the key and the command. A level must be an integer from 1 to 5: a
  // numeric string or a fraction is a type error, while 0 and 6 are range errors. The message and
  // any location must be strings.
  struct Bad {
    shell::Json args;
    const char* error;
  } bad[] = {
      {{{"message", "m"}}, "invalid args `level` for command `log`: command log missing required key level"},
      {{{"level", 0}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid value: 0, expected an integer from 1 to 5"},
      {{{"level", 6}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid value: 6, expected an integer from 1 to 5"},
      {{{"level", "3"}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid type: string \"3\", expected an integer"},
      {{{"level", 3.5}, {"message", "m"}},
       "invalid args `level` for command `log`: invalid type: number 3.5, expected an integer"},
      {{{"level", 3}}, "invalid args `message` for command `log`: command log missing required key message"},
      {{{"level", 3}, {"message", 7}},
       "invalid args `message` for command `log`: invalid type: number 7, expected a string"},
      {{{"level", 3}, {"message", "m"}, {"location", 7}},
       "invalid args `location` for command `log`: invalid type: number 7, expected a string"},
  };
  for (auto& b : bad) {
    auto a = call(b.args);
    EXPECT_FALSE(a.ok) << b.args.dump();
    EXPECT_EQ(a.value, b.error);
  }
  // A command the plugin does not own is left unhandled, with false returned, and gets no answer
  // from it.
  Call other("other", shell::Json::object());
  EXPECT_FALSE(plugin.handle(handle, "other", other.invocation));

  // The file sits in the app's log folder and is named after the product name.
  fs::path file = dir.path() / "quarro-lan" / "logs" / "Quarro LAN.log";
  std::string content = read_file(file);
  // The stamp is matched as digits only; the exact hour is checked separately below.
  const std::string stamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";
  std::regex expected("^" + stamp + R"(\[INFO\]\[quarro_lan_client\] hello 1\n)" + stamp +
                      R"(\[WARN\]\[webview:f@app://x/a\.js:1:2\] from page\n)" + stamp +
                      R"(\[ERROR\]\[webview\] no place\n)" + stamp + R"(\[INFO\]\[webview\] null place\n$)");
  EXPECT_TRUE(std::regex_match(content, expected)) << content;

  // The stamp is the local time of the write, to the hour (UTC+14 here).
  std::string after = local_hour();
  EXPECT_TRUE(content.starts_with(before) || content.starts_with(after)) << content;

  // The logger is process-wide, so a second plugin's install fails while the first is in place.
  shell::plugins::LogPlugin second;
  auto refused = second.initialize(handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "A logger is installed already");
}

}  // namespace
