// Website data: the real cookie store, persistence across starts, restart.

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"

namespace {

using namespace shell_test;

std::vector<std::string> names(const std::vector<shell::Cookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name + "=" + c.value);
  std::ranges::sort(out);
  return out;
}

TEST(Cookies, ForUrlFromTheRealStore) {
  shell::Builder builder;
  Harness h;
  std::shared_ptr<shell::Window> kept;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    kept = app->get_webview_window("main");
    const std::string url = "https://api.quarro-shell.test";
    auto empty = kept->cookies_for_url(url);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    for (const char* name : {"ID", "sid", "ids"}) add_cookie(app, "main", name, "v", "api.quarro-shell.test");
    add_cookie(app, "main", "id", "elsewhere", "other.quarro-shell.test");
    auto similar = kept->cookies_for_url(url);
    ASSERT_TRUE(similar);
    EXPECT_EQ(names(*similar), (std::vector<std::string>{"ID=v", "ids=v", "sid=v"}));
    for (const auto& c : *similar) EXPECT_EQ(c.domain, "api.quarro-shell.test");

    add_cookie(app, "main", "id", "", "api.quarro-shell.test");
    auto with_id = kept->cookies_for_url(url);
    ASSERT_TRUE(with_id);
    EXPECT_EQ(names(*with_id), (std::vector<std::string>{"ID=v", "id=", "ids=v", "sid=v"}));

    // Two queries at once each get their own answer.
    std::vector<std::thread> threads;
    std::atomic<int> four{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        if (auto c = kept->cookies_for_url(url); c && c->size() == 4) ++four;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(four, 4);

    // On the main thread the query would wait for itself.
    on_main(app, [&] {
      auto refused = kept->cookies_for_url(url);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message, "cookies_for_url must not be called on the main thread");
    });
  });
  ASSERT_TRUE(kept);
  auto ended = kept->cookies_for_url("https://api.quarro-shell.test");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "The event loop has ended");
}

TEST(Cookies, CookiesAndLocalStorageSurviveARestartOfTheApp) {
  TempDir data;
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", data.path()}};
  auto written = run_self({"persist-write"}, env);
  ASSERT_EQ(written.code, 0);
  EXPECT_EQ(written.out, "written\n");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data.path()) / "quarro-shell-test" / "webview" / "cookies.sqlite"));
  auto read = run_self({"persist-read"}, env);
  ASSERT_EQ(read.code, 0);
  EXPECT_EQ(Json::parse(read.out), Json::parse(R"({"cookies": ["kept=1"], "local": "yes"})"));

  // Another data folder is another profile.
  TempDir other;
  auto fresh = run_self({"persist-read"}, {{"XDG_DATA_HOME", other.path()}});
  ASSERT_EQ(fresh.code, 0);
  EXPECT_EQ(Json::parse(fresh.out), Json::parse(R"({"cookies": [], "local": null})"));
}

TEST(App, RestartRunsTheExecutableAgainWithItsArguments) {
  auto result = run_self({"restart", "two words", "x"}, {});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "first 2\nsecond 2\n");
}

}  // namespace
