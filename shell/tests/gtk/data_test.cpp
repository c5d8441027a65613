// Website data: the real cookie store, persistence across starts, restart.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk.hpp"
#include "support.hpp"

namespace {

using namespace shell_test;

// Sorted name=value strings make results comparable whatever order the store returns.
std::vector<std::string> names(const std::vector<shell::Cookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name + "=" + c.value);
  std::ranges::sort(out);
  return out;
}

TEST(GtkCookies, ForUrlFromTheRealStore) {
  shell::Builder builder;
  Harness h;
  std::shared_ptr<shell::Window> kept;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    kept = app->get_webview_window("main");
    const std::string url = "https://api.quarro-shell.test";
    // Before anything is added the store answers with an empty list, not an error.
    auto empty = kept->cookies_for_url(url);
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_TRUE(empty->empty());

    // Names close to "id" (other case, prefix, suffix) stay separate cookies. The one set for
    // another host is not returned for this URL.
    for (const char* name : {"ID", "sid", "ids"}) add_cookie(app, "main", name, "v", "api.quarro-shell.test");
    add_cookie(app, "main", "id", "elsewhere", "other.quarro-shell.test");
    auto similar = kept->cookies_for_url(url);
    ASSERT_TRUE(similar);
    EXPECT_EQ(names(*similar), (std::vector<std::string>{"ID=v", "ids=v", "sid=v"}));
    for (const auto& c : *similar) EXPECT_EQ(c.domain, "api.quarro-shell.test");

    add_cookie(app, "main", "id", "", "api.quarro-shell.test");
    auto with_id = kept->cookies_for_url(url);
    ASSERT_TRUE(with_id);
    // A cookie with an empty value is still returned, shown as "id=".
    EXPECT_EQ(names(*with_id), (std::vector<std::string>{"ID=v", "id=", "ids=v", "sid=v"}));

    // Two queries at once each get their own answer.
    std::vector<std::thread> threads;
    std::atomic<int> four{0};
    // Four threads query at once, and each must see all four cookies.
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
  // The window outlives the run. Once the event loop is gone the query fails with an error instead
  // of blocking.
  auto ended = kept->cookies_for_url("https://api.quarro-shell.test");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "The event loop has ended");
}

TEST(GtkCookies, CookiesAndLocalStorageSurviveARestartOfTheApp) {
  TempDir data;
  std::map<std::string, std::string> env{{"XDG_DATA_HOME", data.path()}};
  // The write run and the read run are separate processes that share only the data folder in
  // XDG_DATA_HOME, so what the read run finds came from disk.
  auto written = run_self({"persist-write"}, env);
  ASSERT_EQ(written.code, 0);
  EXPECT_EQ(written.out, "written\n");
  EXPECT_TRUE(
      std::filesystem::exists(std::filesystem::path(data.path()) / "quarro-shell-test" / "webview" / "cookies.sqlite"));
  auto read = run_self({"persist-read"}, env);
  ASSERT_EQ(read.code, 0);
  EXPECT_EQ(Json::parse(read.out), Json::parse(R"({"cookies": ["kept=1"], "local": "yes"})"));

  // Another data folder is another profile.
  TempDir other;
  auto fresh = run_self({"persist-read"}, {{"XDG_DATA_HOME", other.path()}});
  ASSERT_EQ(fresh.code, 0);
  EXPECT_EQ(Json::parse(fresh.out), Json::parse(R"({"cookies": [], "local": null})"));
}

// No entry under `dir` (itself included) that group or others may use.
std::vector<std::string> open_to_others(const std::filesystem::path& dir) {
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& path) {
    struct stat st {};
    // lstat and the link test keep symlinks from being followed or reported. A hit is listed with
    // its octal mode, as "…/old 777".
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 077) != 0)
      open.push_back(fmt::format("{} {:o}", path.string(), st.st_mode & 07777));
  };
  check(dir);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) check(entry.path());
  return open;
}

TEST(GtkProfile, WhatTheAppWritesIsItsUsersAloneWhateverTheUmask) {
  TempDir data;
  const auto app_dir = std::filesystem::path(data.path()) / "quarro-shell-test";
  // What an earlier start under a lax umask left behind.
  std::filesystem::create_directories(app_dir / "webview" / "old");
  { std::ofstream(app_dir / "webview" / "old" / "stored") << "x"; }
  ::chmod(app_dir.c_str(), 0755);
  ::chmod((app_dir / "webview").c_str(), 0775);
  ::chmod((app_dir / "webview" / "old").c_str(), 0777);
  ::chmod((app_dir / "webview" / "old" / "stored").c_str(), 0644);
  // All four planted entries have group or other bits set, so all four are reported before the
  // run.
  ASSERT_EQ(open_to_others(app_dir).size(), 4u);

  // A umask of 022 would leave new files group- and world-readable. The app must still leave
  // everything under its directory to its user alone, old entries included.
  const mode_t before = ::umask(022);
  auto written = run_self({"persist-write"}, {{"XDG_DATA_HOME", data.path()}});
  ::umask(before);
  ASSERT_EQ(written.code, 0);
  EXPECT_TRUE(std::filesystem::exists(app_dir / "webview" / "cookies.sqlite"));
  EXPECT_EQ(open_to_others(app_dir), std::vector<std::string>{});
}

// The page (quarro://app) logs in at an HTTPS API of another site, as the
// front end does: the response's cookie lands in the store the app reads.
TEST(GtkCookies, AnHttpsApiOfAnotherSiteKeepsItsLoginCookie) {
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  auto made = Process::spawn({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made) << made.error();
  ASSERT_EQ(made->wait(), 0);
  // s_server -HTTP sends this file's contents as the whole reply. The CORS headers allow the
  // page's origin with credentials, and the cookie is Secure and SameSite=None so a cross-site
  // fetch may set it.
  std::ofstream(dir.path() + "/login", std::ios::binary)
      << "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n"
         "Access-Control-Allow-Origin: quarro://app\r\nAccess-Control-Allow-Credentials: true\r\n"
         "Set-Cookie: id=s3cr3t; Path=/; Secure; HttpOnly; SameSite=None; Max-Age=3600\r\n\r\n{\"ok\": true}";
  int port = free_port();
  auto server = Process::spawn(
      {"openssl", "s_server", "-HTTP", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key},
      dir.path());
  ASSERT_TRUE(server) << server.error();
  // The server prints ACCEPT once it listens, so the page never connects too early.
  ASSERT_TRUE(server->read_until("ACCEPT"));
  const std::string api = "https://127.0.0.1:" + std::to_string(port);

  shell::Builder builder;
  Harness h;
  h.run(builder, test_context(), [&](const AppHandle& app) {
    h.wait_ready("main");
    auto window = app->get_webview_window("main");
    on_main(app, [&] {
      GError* error = nullptr;
      GTlsCertificate* trusted = g_tls_certificate_new_from_file(cert.c_str(), &error);
      ASSERT_NE(trusted, nullptr) << error->message;
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(shell::gtk::web_view(*window)),
                                                        trusted, "127.0.0.1");
      g_object_unref(trusted);
    });
    // document.cookie stays empty because the cookie is HttpOnly and belongs to another site, yet
    // the store still returns it for the API's URL.
    EXPECT_EQ(js(app, "main",
                 "const r = await fetch('" + api +
                     "/login', {credentials: 'include'}); return [r.status, await r.json(), document.cookie];"),
              Json::parse(R"([200, {"ok": true}, ""])"));
    auto cookies = window->cookies_for_url(api);
    ASSERT_TRUE(cookies) << cookies.error().message;
    EXPECT_EQ(names(*cookies), std::vector<std::string>{"id=s3cr3t"});
  });
}

TEST(GtkApp, RestartRunsTheExecutableAgainWithItsArguments) {
  // An argument containing a space checks that arguments come back as they were rather than split
  // again. The expected output shows both runs saw the same two arguments.
  auto result = run_self({"restart", "two words", "x"}, {});
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.out, "first 2\nsecond 2\n");
}

}  // namespace
