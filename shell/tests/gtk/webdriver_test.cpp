// WebKitWebDriver drives the real app window: the app is started by the
// driver with --automation and hands the session its main window.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.hpp"

namespace {

using namespace shell_test;

// Outcome of one WebDriver HTTP call. A status of 0 means curl could not complete the transfer,
// which lets callers tell a driver that is not listening yet apart from one that answers with an
// HTTP error.
struct Response {
  long status = 0;  // 0: no connection
  Json body;
};

// Each call gets its own curl handle and a JSON content-type header, and both are freed before
// returning. When a body is given it is serialized into `sent`, which has to outlive
// curl_easy_perform because CURLOPT_POSTFIELDS only points at the buffer.
Response request(const std::string& method, const std::string& url, const Json* body = nullptr) {
  Response r;
  std::string received;
  std::string sent = body != nullptr ? body->dump() : "";
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sent.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    // The third argument false makes parse return a discarded value instead of throwing when the
    // reply is not JSON.
    r.body = Json::parse(received, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

// Waits until the driver on `base` answers, or has ended.
bool driver_ready(Process& driver, const std::string& base) {
  // Polls every 20 ms. A driver process that exits ends the loop with false instead of spinning
  // for ever.
  while (!driver.ended()) {
    if (request("GET", base + "/status").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(GtkWebDriver, DrivesTheRealWindow) {
  int port = free_port();
  ASSERT_GT(port, 0);
  auto driver = Process::spawn({"WebKitWebDriver", "--port=" + std::to_string(port)});
  ASSERT_TRUE(driver) << driver.error();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(driver_ready(*driver, base));

  // The driver launches this test executable itself as the browser binary, in scenario "webdriver"
  // with --automation. The browserName given here is compared with the session's reply further
  // down.
  Json capabilities = {{"capabilities",
                        {{"alwaysMatch",
                          {{"browserName", "Quarro Shell Test"},
                           {"webkitgtk:browserOptions",
                            {{"binary", self_path()}, {"args", {"--scenario", "webdriver", "--automation"}}}}}}}}};
  auto session = request("POST", base + "/session", &capabilities);
  ASSERT_EQ(session.status, 200) << session.body.dump();
  std::string id = session.body["value"]["sessionId"];
  const std::string at = base + "/session/" + id;
  EXPECT_EQ(session.body["value"]["capabilities"]["browserName"], "Quarro Shell Test");

  // A round trip through the bridge from the driver's script.
  Json script = {{"script", R"(
      const done = arguments[arguments.length - 1];
      const go = () => window.moduleRan
          ? bridge.invoke('echo', {from: 'driver'}).then((v) => done({echo: v, origin: location.origin}))
          : setTimeout(go, 10);
      go();)"},
                 {"args", Json::array()}};
  // The async script polls every 10 ms until the page module has set window.moduleRan, then calls
  // the app's "echo" command. The last argument is the completion callback the execute/async
  // endpoint supplies.
  auto result = request("POST", at + "/execute/async", &script);
  ASSERT_EQ(result.status, 200) << result.body.dump();
  EXPECT_EQ(result.body["value"], Json::parse(R"({"echo": {"from": "driver"}, "origin": "quarro://app"})"));

  auto title = request("GET", at + "/title");
  EXPECT_EQ(title.body["value"], "Shell test page");
  auto url = request("GET", at + "/url");
  EXPECT_EQ(url.body["value"], "quarro://app/index.html");
  auto rect = request("GET", at + "/window/rect");
  // 1000 x 600 is the size test_context gives window "main".
  EXPECT_EQ(rect.body["value"]["width"], 1000);
  EXPECT_EQ(rect.body["value"]["height"], 600);

  // Closing the driver's window closes the app's window, and the app ends.
  auto closed = request("DELETE", at + "/window");
  EXPECT_EQ(closed.status, 200) << closed.body.dump();
  // read_until scans the driver's standard output, where the app started by the driver is expected
  // to print its exit line.
  EXPECT_TRUE(driver->read_until("app exited 0"));
  EXPECT_EQ(request("DELETE", at).status, 200);
}

}  // namespace
