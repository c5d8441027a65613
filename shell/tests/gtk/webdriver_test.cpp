// WebKitWebDriver drives the real app window: the app is started by the
// driver with --automation and hands the session its main window.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support.hpp"

extern char** environ;

namespace {

using namespace shell_test;

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

struct Response {
  long status = 0;  // 0: no connection
  Json body;
};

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
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = Json::parse(received, nullptr, false);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

class Driver {
 public:
  explicit Driver(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {
    std::string port_arg = "--port=" + std::to_string(port);
    std::vector<char*> argv{const_cast<char*>("WebKitWebDriver"), port_arg.data(), nullptr};
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Driver() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Waits until the driver answers, or has ended.
  bool ready() {
    while (pid_ > 0) {
      if (request("GET", base_ + "/status").status == 200) return true;
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
  pid_t pid_ = -1;
};

TEST(WebDriver, DrivesTheRealWindow) {
  int port = free_port();
  ASSERT_GT(port, 0);
  Driver driver(port);
  ASSERT_TRUE(driver.ready());

  Json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "Quarro Shell Test"},
          {"webkitgtk:browserOptions", {{"binary", self_path()}, {"args", {"--scenario", "webdriver", "--automation"}}}}}}}}};
  auto session = request("POST", driver.base() + "/session", &capabilities);
  ASSERT_EQ(session.status, 200) << session.body.dump();
  std::string id = session.body["value"]["sessionId"];
  const std::string at = driver.base() + "/session/" + id;
  EXPECT_EQ(session.body["value"]["capabilities"]["browserName"], "Quarro Shell Test");

  // A round trip through the bridge from the driver's script.
  Json script = {{"script", R"(
      const done = arguments[arguments.length - 1];
      const go = () => window.moduleRan
          ? bridge.invoke('echo', {from: 'driver'}).then((v) => done({echo: v, origin: location.origin}))
          : setTimeout(go, 10);
      go();)"},
                 {"args", Json::array()}};
  auto result = request("POST", at + "/execute/async", &script);
  ASSERT_EQ(result.status, 200) << result.body.dump();
  EXPECT_EQ(result.body["value"], Json::parse(R"({"echo": {"from": "driver"}, "origin": "quarro://app"})"));

  auto title = request("GET", at + "/title");
  EXPECT_EQ(title.body["value"], "Shell test page");
  auto url = request("GET", at + "/url");
  EXPECT_EQ(url.body["value"], "quarro://app/index.html");
  auto rect = request("GET", at + "/window/rect");
  EXPECT_EQ(rect.body["value"]["width"], 1000);
  EXPECT_EQ(rect.body["value"]["height"], 600);

  auto closed = request("DELETE", at);
  EXPECT_EQ(closed.status, 200) << closed.body.dump();
}

}  // namespace
