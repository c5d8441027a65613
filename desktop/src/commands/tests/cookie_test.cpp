// The login cookie check against a window of the test's own.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "commands/cookie_check.hpp"
#include "commands/service_connection.hpp"
#include "test_support.hpp"

namespace commands::testing {
namespace {

using shell::Cookie;
using shell::Json;

// Window whose show, hide, focus, destroy and similar calls all succeed without doing anything.
// Its cookie lookup returns the store given at construction and records each URL it was asked for.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::expected<std::vector<Cookie>, shell::Error> store) : store_(std::move(store)) {}

  const std::string& label() const override { return label_; }
  std::expected<void, shell::Error> show() override { return {}; }
  std::expected<void, shell::Error> hide() override { return {}; }
  std::expected<void, shell::Error> unminimize() override { return {}; }
  std::expected<void, shell::Error> set_focus() override { return {}; }
  std::expected<void, shell::Error> destroy() override { return {}; }
  std::expected<void, shell::Error> request_user_attention(std::optional<shell::UserAttention>) override { return {}; }
  std::expected<std::vector<Cookie>, shell::Error> cookies_for_url(const std::string& url) override {
    // queried_ is read and written only under mutex_, so lookups and queried() may run on
    // different threads.
    std::lock_guard lock(mutex_);
    queried_.push_back(url);
    return store_;
  }

  // Returns a copy taken under the lock, not a reference to the live list.
  std::vector<std::string> queried() const {
    std::lock_guard lock(mutex_);
    return queried_;
  }

 private:
  std::string label_ = "main";
  std::expected<std::vector<Cookie>, shell::Error> store_;
  mutable std::mutex mutex_;
  std::vector<std::string> queried_;
};

// Builds a cookie on the same domain and path each time, so only the name and value vary between
// rows.
Cookie cookie(std::string name, std::string value = "v") {
  return Cookie{std::move(name), std::move(value), "api.example.com", "/"};
}

// Keeps only error records for COMMANDS_LOG_TARGET, so messages from other targets or levels do
// not affect the checks.
std::vector<std::string> command_errors(const base::log::testing::CaptureLogger& log) {
  std::vector<std::string> out;
  for (const auto& r : log.records())
    if (r.level == base::log::Level::Error && r.target == COMMANDS_LOG_TARGET) out.push_back(r.message);
  return out;
}

const Json kUrl{{"url", "https://api.example.com"}};

TEST(CookieCheck, AnswersWhetherACookieNamedIdExists) {
  struct Row {
    const char* name;
    std::vector<Cookie> cookies;
    bool expected;
  };
  // Name matching is exact and case-sensitive: "ID", "sid", "ids" and "id " do not count. The
  // value is ignored, so an empty value still counts.
  const std::vector<Row> rows = {
      {"empty store", {}, false},
      {"other case", {cookie("ID")}, false},
      {"longer names", {cookie("sid"), cookie("ids"), cookie("id ")}, false},
      {"id among others", {cookie("sid"), cookie("theme"), cookie("id")}, true},
      {"id with an empty value", {cookie("id", "")}, true},
  };
  // The logger is installed before the app exists, so every command error during the loop is
  // captured for the check after it.
  auto& log = base::log::testing::CaptureLogger::install();
  AppOwner app;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto window = std::make_shared<FakeWindow>(row.cookies);
    auto answer = call(app, "check_logged_in_cookie", kUrl, window);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, Json(row.expected));
    // Each row queries the window exactly once, with the URL text as it was passed in.
    EXPECT_EQ(window->queried(), std::vector<std::string>{"https://api.example.com"});
  }
  EXPECT_TRUE(command_errors(log).empty());
}

TEST(CookieCheck, AFailedQueryAnswersFalseAndLogsOnce) {
  auto& log = base::log::testing::CaptureLogger::install();
  AppOwner app;
  // The lookup fails with a shell error instead of returning cookies.
  auto window = std::make_shared<FakeWindow>(std::unexpected(shell::Error("the event loop has ended")));
  auto answer = call(app, "check_logged_in_cookie", kUrl, window);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json(false));
  // A failed lookup still answers ok with false. The error is logged exactly once, prefixed with
  // "Failed to get cookies for url: ".
  EXPECT_EQ(command_errors(log), std::vector<std::string>{"Failed to get cookies for url: the event loop has ended"});
}

TEST(CookieCheck, BadArgumentsAndCallersAreRejectedWithoutAQuery) {
  struct Row {
    const char* name;
    Json args;
    bool window;
    std::string expected;
  };
  // The first row has no window. The others carry a URL that is missing, relative, unparsable or
  // not a string.
  const std::vector<Row> rows = {
      {"no window", kUrl, false, "current webview is not a WebviewWindow"},
      {"missing url", Json::object(), true,
       "invalid args `url` for command `check_logged_in_cookie`: command check_logged_in_cookie missing required "
       "key url"},
      {"relative url", Json{{"url", "api.example.com"}}, true,
       "invalid args `url` for command `check_logged_in_cookie`: invalid value: string \"api.example.com\", "
       "expected relative URL without a base"},
      {"not a url", Json{{"url", "https://exa mple.com"}}, true,
       "invalid args `url` for command `check_logged_in_cookie`: invalid value: string \"https://exa mple.com\", "
       "expected a string representing an URL"},
      {"url as a number", Json{{"url", 5}}, true,
       "invalid args `url` for command `check_logged_in_cookie`: invalid type: integer `5`, expected a string "
       "representing an URL"},
  };
  AppOwner app;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // This window holds an "id" cookie, so a lookup would have answered true. The empty queried()
    // at the end shows that rejection came before any lookup.
    auto window = std::make_shared<FakeWindow>(std::vector<Cookie>{cookie("id")});
    auto answer = call(app, "check_logged_in_cookie", row.args, row.window ? window : nullptr);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(row.expected));
    EXPECT_TRUE(window->queried().empty());
  }
}

}  // namespace
}  // namespace commands::testing
