// The executable as the admin service, driven the way the app drives it,
// inside a network namespace of the test's own with a temporary host root.

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/app_messages.hpp"
#include "ipc/channel.hpp"
#include "platform/security.hpp"
#include "platform/service_control.hpp"
#include "platform/utf16.hpp"
#include "platform_testing/host_root.hpp"
#include "platform_testing/host_scenario.hpp"
#include "platform_testing/netns.hpp"
#include "platform_testing/scm_manager.hpp"
#include "platform_testing/sized_tmpfs.hpp"
#include "windows_vpn_service/service_control.hpp"

namespace {

namespace fs = std::filesystem;
namespace scm = platform::scm;
using namespace std::chrono_literals;
using windows_vpn_service::ScHandle;

const std::string kExe = QUARRO_LAN_PATH;
const std::string kRelay = QUARRO_TEST_RELAY_PATH;
constexpr const char* kSessionId = "00112233445566778899aabbccddeeff";
constexpr const char* kKey = "0f0e0d0c0b0a09080706050403020100";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceScenario : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A network namespace of this test alone: the adapter, the addresses and
    // the relay live only there, and so does every process started from here.
    namespace_.emplace("qsvc");
    inside_.emplace(namespace_->enter());
    namespace_->ip("addr add 198.18.0.1/32 dev lo");
  }
  static void TearDownTestSuite() {
    inside_.reset();
    namespace_.reset();
  }

  void SetUp() override {
    root_ = platform::testing::make_temp_directory("service-scenario");
    logs_ = root_ / "app logs";
    if (const std::size_t size = host_root_size(); size != 0) host_disk_.emplace(root_ / "host", size);
    // The service manager of the host root, started inside this namespace
    // so that the services it starts live here too.
    platform::testing::ScmManager::Options options;
    options.root = root_ / "host";
    scm_.emplace(std::move(options));
    ASSERT_TRUE(scm_->running()) << scm_->error();
  }

  void TearDown() override {
    stop_relay();
    (void)run({"--uninstall-service"});
    (void)run({"--delete-tap"});
    scm_.reset();
    host_disk_.reset();
    if (!platform::testing::keep_test_directories()) fs::remove_all(root_);
  }

  // A host root of its own file system of this size; 0: on the temporary
  // folder's.
  virtual std::size_t host_root_size() const { return 0; }

  platform::testing::RunResult run(const std::vector<std::string>& args) { return platform::testing::run(kExe, args); }

  void start_relay(bool pong = true) {
    relay_ = ::fork();
    ASSERT_GE(relay_, 0);
    if (relay_ == 0) {
      FILE* log = std::fopen((root_ / "relay.log").c_str(), "a");
      if (log != nullptr) {
        ::dup2(fileno(log), 1);
        ::dup2(fileno(log), 2);
      }
      std::string session = std::string(kSessionId) + ":" + kKey + ":room";
      if (pong)
        ::execl(kRelay.c_str(), kRelay.c_str(), "--listen", "198.18.0.1:5000", "--session", session.c_str(), nullptr);
      else
        ::execl(kRelay.c_str(), kRelay.c_str(), "--listen", "198.18.0.1:5000", "--session", session.c_str(),
                "--no-pong", nullptr);
      ::_exit(127);
    }
  }
  // Waits (bounded) until the relay's socket is bound, so that the first
  // ping does not race its start.
  static bool relay_listening() {
    for (int i = 0; i < 500; ++i) {
      if (slurp("/proc/net/udp").find("010012C6:1388") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void stop_relay() {
    if (relay_ > 0) {
      ::kill(relay_, SIGKILL);
      ::waitpid(relay_, nullptr, 0);
      relay_ = -1;
    }
  }

  // The app's side of the link, as it builds it: one-shot server, stop the
  // service if it runs, start it with the two arguments, accept, take the
  // service's sending end from SetToServiceSender.
  struct Link {
    ipc::Receiver from_service;
    ipc::Sender to_service;
  };
  std::optional<Link> connect_service(const std::string& server_name_override = "") {
    auto created = ipc::OneShotServer::create();
    EXPECT_TRUE(created);
    if (!created) return std::nullopt;
    EXPECT_TRUE(windows_vpn_service::stop_service_by_name(true));
    auto manager = windows_vpn_service::open_sc_manager(scm::SC_MANAGER_CONNECT);
    EXPECT_TRUE(manager);
    auto service = windows_vpn_service::open_vpn_service(*manager, windows_vpn_service::LINK_SERVICE_ACCESS);
    EXPECT_TRUE(service);
    if (!service) return std::nullopt;
    std::vector<std::u16string> args{
        u"--logging-directory", platform::to_utf16(logs_.string()), u"--ipc-server-name",
        platform::to_utf16(server_name_override.empty() ? created->name : server_name_override)};
    std::vector<const char16_t*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    auto started = scm::start_service(service->get(), static_cast<std::uint32_t>(argv.size()), argv.data());
    EXPECT_TRUE(started) << (started ? "" : started.error().display());
    if (!server_name_override.empty()) return std::nullopt;
    auto accepted = created->server.accept_for(30s);
    EXPECT_TRUE(accepted);
    if (!accepted) return std::nullopt;
    auto first = ipc::decode_to_app_message(std::move(accepted->first_message));
    EXPECT_TRUE(first);
    auto* set = first ? std::get_if<ipc::ToAppMessages::SetToServiceSender>(&first->value) : nullptr;
    EXPECT_NE(set, nullptr);
    if (set == nullptr) return std::nullopt;
    return Link{std::move(accepted->receiver), std::move(set->sender)};
  }

  // A started service that answered CreateOrOpenTap: it holds the adapter.
  std::optional<Link> connect_with_adapter() {
    auto link = connect_service();
    if (!link) return std::nullopt;
    EXPECT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}}));
    auto mac = next(*link, 60s);
    const bool answered = mac && std::holds_alternative<ipc::ToAppMessages::TapMacAddress>(mac->value);
    EXPECT_TRUE(answered) << log_text();
    if (!answered) return std::nullopt;
    return link;
  }

  // The next message from the service, within `bound`.
  std::optional<ipc::ToAppMessages> next(Link& link, std::chrono::milliseconds bound) {
    auto m = link.from_service.recv_for(bound);
    if (!m) return std::nullopt;
    auto decoded = ipc::decode_to_app_message(std::move(*m));
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  std::uint32_t service_state() {
    auto manager = windows_vpn_service::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto service = windows_vpn_service::open_vpn_service(*manager, scm::SERVICE_QUERY_STATUS);
    if (!service) return 0;
    auto st = scm::query_service_status_ex(service->get(), scm::SC_STATUS_PROCESS_INFO);
    return st ? st->current_state : 0;
  }
  bool wait_stopped() {
    for (int i = 0; i < 1000; ++i) {
      if (service_state() == scm::SERVICE_STOPPED) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The adapter named "Quarro LAN": its interface name and MAC address
  // (upper case), empty when there is none.
  static std::string adapter_interface() { return adapter().name; }
  static std::string adapter_mac() {
    std::string mac = adapter().mac;
    for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return mac;
  }
  static platform::testing::TapLink adapter() {
    for (auto& link : platform::testing::tap_links())
      if (link.alias == "Quarro LAN") return link;
    return {};
  }
  // Whether the interface has the policy's htb discipline.
  static bool shaped(const std::string& interface) {
    return platform::testing::run("tc", {"qdisc", "show", "dev", interface}).out.find("qdisc htb") != std::string::npos;
  }

  static ipc::ToServiceMessages start_vpn() {
    ipc::VpnParameters p;
    p.server_address = ipc::SocketAddressV4{{198, 18, 0, 1}, 5000};
    p.ip_address = {198, 19, 0, 2};
    p.ip_mask = {255, 255, 255, 0};
    for (std::size_t i = 0; i < 16; ++i) {
      p.session_cipher.session_id[i] =
          static_cast<std::uint8_t>(std::stoi(std::string(kSessionId + 2 * i, 2), nullptr, 16));
      p.session_cipher.encryption_key[i] =
          static_cast<std::uint8_t>(std::stoi(std::string(kKey + 2 * i, 2), nullptr, 16));
    }
    p.speed_limit_bits_per_second = 4000000;
    return {ipc::ToServiceMessages::StartVpn{p}};
  }

  std::string log_text() { return slurp(logs_ / "quarro-lan-vpn-service.log"); }

  // The host's QoS store holds one line per policy, with the policy's source address.
  // Whether the adapter's network profile was recorded as Private: the
  // powershell stand-in's value Category = 1 (DWORD) under the host
  // registry's NetworkList profiles, in the store's hex form.
  bool profile_private() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".values" && it->path().string().find("networklist") != std::string::npos &&
          slurp(it->path()).find("43617465676f7279 4 01000000") != std::string::npos)
        return true;
    }
    return false;
  }

  bool qos_policy_present() {
    return slurp(root_ / "host" / "qos" / "active-store").find(" 198.19.0.2/") != std::string::npos;
  }

  std::optional<platform::testing::SizedTmpfs> host_disk_;
  std::optional<platform::testing::ScmManager> scm_;
  static inline std::optional<platform::testing::NetNamespace> namespace_;
  static inline std::optional<platform::testing::NetNamespace::Entered> inside_;
  fs::path root_;
  fs::path logs_;
  pid_t relay_ = -1;
};

template <typename T>
bool holds(const std::optional<ipc::ToAppMessages>& m) {
  return m && std::holds_alternative<T>(m->value);
}

TEST_F(ServiceScenario, AppDrivesTheServiceThroughASession) {
  auto installed = run({"--install-service"});
  ASSERT_EQ(installed.status, 0u) << installed.err;
  auto link = connect_service();
  ASSERT_TRUE(link);
  EXPECT_EQ(service_state(), scm::SERVICE_RUNNING);

  ASSERT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}}));
  auto mac = next(*link, 60s);
  ASSERT_TRUE(holds<ipc::ToAppMessages::TapMacAddress>(mac));
  EXPECT_EQ(std::get<ipc::ToAppMessages::TapMacAddress>(mac->value).mac_address.to_string(), adapter_mac());

  start_relay();
  ASSERT_TRUE(relay_listening());
  ASSERT_TRUE(ipc::send_to_service(link->to_service, start_vpn()));
  auto first_ping = next(*link, 60s);
  ASSERT_TRUE(holds<ipc::ToAppMessages::StatusReportFirsPingSucceed>(first_ping))
      << log_text() << slurp(root_ / "relay.log");
  // The first answered ping starts the network-profile job the service handed the session.
  for (int i = 0; i < 1000 && !profile_private(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(profile_private()) << log_text();

  // The relay stops answering.
  stop_relay();
  start_relay(false);
  auto failed = next(*link, 120s);
  EXPECT_TRUE(holds<ipc::ToAppMessages::StatusReportVpnPingFailed>(failed));
  for (int i = 0; i < 1000 && !qos_policy_present(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(qos_policy_present());

  // A Stop control ends the loop; the service reports Stopped and starts
  // the policy's removal.
  ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true));
  EXPECT_EQ(service_state(), scm::SERVICE_STOPPED);
  for (int i = 0; i < 1000 && qos_policy_present(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(qos_policy_present());
  // The service closed its end of the link.
  auto after = link->from_service.recv_for(10s);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_disconnected());

  std::string text = log_text();
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}Z?\]\[(ERROR|WARN|INFO)\] [^\r]*)");
  std::istringstream lines(text);
  std::string l;
  int count = 0;
  while (std::getline(lines, l)) {
    // A record's message may span lines; the first line of each has the stamp.
    if (l.starts_with("[")) {
      EXPECT_TRUE(std::regex_match(l, line)) << l;
      ++count;
    }
  }
  EXPECT_GT(count, 0);
  EXPECT_NE(text.find("][INFO] Connecting to server 198.18.0.1:5000\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n"));
}

// A service killed in a session cannot remove its speed-limit policy; the
// next start does, before it sets one of its own.
TEST_F(ServiceScenario, NextStartRemovesThePolicyOfAKilledService) {
  ASSERT_EQ(run({"--install-service"}).status, 0u);
  auto link = connect_service();
  ASSERT_TRUE(link);
  start_relay();
  ASSERT_TRUE(relay_listening());
  ASSERT_TRUE(ipc::send_to_service(link->to_service, start_vpn()));
  ASSERT_TRUE(holds<ipc::ToAppMessages::StatusReportFirsPingSucceed>(next(*link, 60s))) << log_text();
  for (int i = 0; i < 1000 && !qos_policy_present(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(qos_policy_present());
  const std::string interface = adapter_interface();
  ASSERT_NE(interface, "");
  // The host binds a policy to the interface that holds its address when the
  // policy is made, which may come before the session has set the address.
  const bool was_shaped = shaped(interface);

  {
    auto manager = windows_vpn_service::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto service = windows_vpn_service::open_vpn_service(*manager, scm::SERVICE_QUERY_STATUS);
    ASSERT_TRUE(service);
    auto st = scm::query_service_status_ex(service->get(), scm::SC_STATUS_PROCESS_INFO);
    ASSERT_TRUE(st && st->process_id != 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(st->process_id), SIGKILL), 0);
  }
  auto after = link->from_service.recv_for(30s);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_disconnected());
  link.reset();
  ASSERT_TRUE(wait_stopped());
  EXPECT_TRUE(qos_policy_present());

  auto again = connect_service();
  ASSERT_TRUE(again);
  for (int i = 0; i < 1000 && qos_policy_present(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(qos_policy_present());
  if (was_shaped) {
    EXPECT_FALSE(shaped(interface));
  }
  // A new session sets its own policy afterwards and keeps it.
  ASSERT_TRUE(ipc::send_to_service(again->to_service, start_vpn()));
  ASSERT_TRUE(holds<ipc::ToAppMessages::StatusReportFirsPingSucceed>(next(*again, 60s))) << log_text();
  for (int i = 0; i < 1000 && !qos_policy_present(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(qos_policy_present());
}

// What a service run could leave behind, counted from outside.
struct Leftovers {
  std::size_t descriptors = 0;        // of this test process
  std::size_t service_processes = 0;  // quarro-lan processes, running or not
  std::size_t zombies = 0;            // of this process, or of the executable
  std::size_t tap_interfaces = 0;
  std::set<std::string> files;  // below the test's root

  friend bool operator==(const Leftovers&, const Leftovers&) = default;
};

std::ostream& operator<<(std::ostream& out, const Leftovers& l) {
  out << "descriptors " << l.descriptors << ", service processes " << l.service_processes << ", zombies " << l.zombies
      << ", TAP interfaces " << l.tap_interfaces << ", files:";
  for (const auto& f : l.files) out << " " << f;
  return out;
}

Leftovers count_leftovers(const fs::path& root) {
  Leftovers l;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++l.descriptors;
  }
  // Only processes of this test's namespace count: other tests run the same
  // executable at the same time. A zombie has no namespace left, so it
  // belongs here when its parent does.
  const std::string exe = fs::canonical(kExe).string();
  std::error_code ec;
  const fs::path here = fs::read_symlink("/proc/thread-self/ns/net", ec);
  struct Process {
    char state = '?';
    long ppid = 0;
    bool ours = false;
    bool in_namespace = false;
  };
  std::map<long, Process> processes;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string stat = slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    Process p;
    std::istringstream rest(stat.substr(close + 2));
    rest >> p.state >> p.ppid;
    p.ours = fs::read_symlink(e.path() / "exe", ec).string() == exe || slurp(e.path() / "comm") == "quarro-lan\n";
    p.in_namespace = fs::read_symlink(e.path() / "ns" / "net", ec) == here;
    processes.emplace(std::stol(pid), p);
  }
  const long self = ::getpid();
  for (const auto& [pid, p] : processes) {
    const auto parent = processes.find(p.ppid);
    const bool parent_here = p.ppid == self || (parent != processes.end() && parent->second.in_namespace);
    if (p.state == 'Z' ? !parent_here : !p.in_namespace) continue;
    if (p.ours) ++l.service_processes;
    if (p.state == 'Z' && (p.ours || p.ppid == self)) ++l.zombies;
  }
  l.tap_interfaces = platform::testing::tap_links().size();
  for (const auto& e : fs::recursive_directory_iterator(root)) l.files.insert(fs::relative(e.path(), root).string());
  return l;
}

// 100 starts and stops, a session with traffic in every tenth, stopped in
// turn by a Stop control, by the app letting go and by Shutdown: nothing
// that one run makes outlives it.
TEST_F(ServiceScenario, HundredStartsAndStopsLeaveNothingBehind) {
  ASSERT_EQ(run({"--install-service"}).status, 0u);
  start_relay();
  ASSERT_TRUE(relay_listening());
  // One whole run first: the adapter, the policy store and the log exist
  // from then on, and are meant to.
  {
    auto link = connect_service();
    ASSERT_TRUE(link);
    ASSERT_TRUE(ipc::send_to_service(link->to_service, start_vpn()));
    ASSERT_TRUE(holds<ipc::ToAppMessages::StatusReportFirsPingSucceed>(next(*link, 60s))) << log_text();
    ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true));
  }
  auto settled = [&](const Leftovers& expected) {
    // The policy's removal runs on after Stopped; a process ends a moment
    // after it reported Stopped.
    Leftovers now = count_leftovers(root_);
    for (int i = 0; i < 500 && !(now == expected); ++i) {
      std::this_thread::sleep_for(10ms);
      now = count_leftovers(root_);
    }
    return now;
  };
  Leftovers before = count_leftovers(root_);
  before.service_processes = 0;
  before.zombies = 0;
  before = settled(before);
  ASSERT_EQ(before.service_processes, 0u) << before;
  ASSERT_EQ(before.tap_interfaces, 1u) << before;

  for (int cycle = 0; cycle < 100; ++cycle) {
    SCOPED_TRACE(cycle);
    auto link = connect_service();
    ASSERT_TRUE(link);
    if (cycle % 10 == 0) {
      ASSERT_TRUE(ipc::send_to_service(link->to_service, start_vpn()));
      ASSERT_TRUE(holds<ipc::ToAppMessages::StatusReportFirsPingSucceed>(next(*link, 60s))) << log_text();
    } else if (cycle % 10 == 5) {
      ASSERT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}}));
      ASSERT_TRUE(holds<ipc::ToAppMessages::TapMacAddress>(next(*link, 60s)));
    }
    switch (cycle % 3) {
      case 0: ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true)); break;
      case 1:
        link.reset();
        ASSERT_TRUE(wait_stopped());
        break;
      default:
        ASSERT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::Shutdown{}}));
        ASSERT_TRUE(wait_stopped());
        break;
    }
  }
  EXPECT_EQ(settled(before), before);
  EXPECT_FALSE(qos_policy_present());
}

TEST_F(ServiceScenario, AppLettingGoOfItsEndStopsTheService) {
  ASSERT_EQ(run({"--install-service"}).status, 0u);
  auto link = connect_service();
  ASSERT_TRUE(link);
  ASSERT_EQ(service_state(), scm::SERVICE_RUNNING);
  link.reset();
  EXPECT_TRUE(wait_stopped());
}

TEST_F(ServiceScenario, RegistrationRunsAndAdapterDeletion) {
  ASSERT_EQ(run({"--install-service"}).status, 0u);
  ASSERT_EQ(run({"--install-service"}).status, 0u);
  {
    auto manager = windows_vpn_service::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto service = windows_vpn_service::open_vpn_service(*manager, scm::READ_CONTROL | scm::SERVICE_QUERY_CONFIG);
    ASSERT_TRUE(service);
    auto config = scm::query_service_config(service->get());
    ASSERT_TRUE(config);
    EXPECT_EQ(platform::from_utf16_lossy(config->binary_path_name),
              fs::canonical(kExe).string() + " --vpn-admin-helper");
    std::uint32_t needed = 0;
    (void)scm::query_service_object_security(service->get(), platform::security::DACL_SECURITY_INFORMATION, nullptr, 0,
                                             &needed);
    std::vector<std::uint8_t> sd(needed);
    ASSERT_TRUE(scm::query_service_object_security(service->get(), platform::security::DACL_SECURITY_INFORMATION,
                                                   sd.data(), needed, &needed));
    bool present = false, defaulted = false;
    const platform::security::Acl* dacl = nullptr;
    ASSERT_TRUE(platform::security::get_security_descriptor_dacl(sd.data(), &present, &dacl, &defaulted));
    int interactive = 0;
    for (const auto& e : platform::security::acl_entries(dacl))
      if (platform::security::sid_to_string(e.sid) == "S-1-5-4") {
        ++interactive;
        EXPECT_EQ(e.mask, 0x201BDu);  // START and STOP besides the default user rights
      }
    EXPECT_EQ(interactive, 1);
  }

  // Uninstall stops a running service and deletes it.
  auto link = connect_service();
  ASSERT_TRUE(link);
  ASSERT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{false}}));
  ASSERT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}}));
  ASSERT_TRUE(holds<ipc::ToAppMessages::TapMacAddress>(next(*link, 60s)));
  auto uninstalled = run({"--uninstall-service"});
  EXPECT_EQ(uninstalled.status, 0u) << uninstalled.err;
  EXPECT_EQ(service_state(), 0u);  // no such service any more
  auto again = run({"--uninstall-service"});
  EXPECT_NE(again.status, 0u);  // a panic ends it with a signal or a failing status
  EXPECT_NE(again.err.find("called `Result::unwrap()` on an `Err` value: IO error in winapi call\n\nCaused by:\n    "
                           "The specified service does not exist as an installed service. (os error 1060)"),
            std::string::npos)
      << again.err;

  ASSERT_NE(adapter_mac(), "");
  auto deleted = run({"--delete-tap"});
  EXPECT_EQ(deleted.status, 0u) << deleted.err;
  EXPECT_EQ(adapter_mac(), "");
}

TEST_F(ServiceScenario, PanicInTheServiceIsLoggedTwiceAndEndsIt) {
  ASSERT_EQ(run({"--install-service"}).status, 0u);
  // Running is reported, then connecting to a server that does not exist panics.
  (void)connect_service("00000000-0000-4000-8000-000000000000");
  EXPECT_TRUE(wait_stopped());
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = log_text();
    if (text.find("Panic: ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  // One line each: the message's own line breaks are escaped in the record.
  std::regex record(R"(\]\[ERROR\] Panic: panicked at [^\n]*?\\ncalled `Result::unwrap\(\)` on an `Err` value: )");
  auto n = std::distance(std::sregex_iterator(text.begin(), text.end(), record), std::sregex_iterator());
  EXPECT_EQ(n, 2) << text;
}

TEST_F(ServiceScenario, DispatcherSwitchOutsideTheManagerEndsInTheFailFastExit) {
  auto r = run({"--vpn-admin-helper"});
  EXPECT_EQ(r.status, 128u + SIGABRT);  // the runner reports a signal as 128 + n
  EXPECT_NE(r.err.find("called `Result::unwrap()` on an `Err` value: Winapi(Os { code: 1063"), std::string::npos)
      << r.err;
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0u);
  EXPECT_TRUE(help.out.starts_with("Usage: quarro-lan [--vpn-admin-helper]")) << help.out;
}

// An adapter deleted from outside between two starts: the second start
// makes a new one under the alias and leaves no other behind.
TEST_F(ServiceScenario, AdapterDeletedFromOutsideIsReplacedAtTheNextStart) {
  ASSERT_EQ(run({"--install-service"}).status, 0);
  {
    auto link = connect_with_adapter();
    ASSERT_TRUE(link);
    ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true));
  }
  const std::string deleted = adapter_interface();
  ASSERT_NE(deleted, "");
  ASSERT_EQ(platform::testing::run_command({"ip", "link", "del", deleted}), 0);

  auto link = connect_service();
  ASSERT_TRUE(link);
  ASSERT_TRUE(ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}}));
  auto mac = next(*link, 30s);
  ASSERT_TRUE(holds<ipc::ToAppMessages::TapMacAddress>(mac)) << log_text();
  EXPECT_EQ(std::get<ipc::ToAppMessages::TapMacAddress>(mac->value).mac_address.to_string(), adapter_mac());
  auto links = platform::testing::tap_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].alias, "Quarro LAN");
  EXPECT_EQ(log_text().find("Failed to open or create TAP"), std::string::npos) << log_text();
}

class FullHostRootScenario : public ServiceScenario {
 protected:
  std::size_t host_root_size() const override { return 4 * 1024 * 1024; }
};

// The host root fills up while the speed-limit policy is made: the policy
// is not recorded, and no rule of it outlives the service's stop.
TEST_F(FullHostRootScenario, SpeedLimitOnAFullHostRootLeavesNoRuleAfterTheStop) {
  ASSERT_EQ(run({"--install-service"}).status, 0);
  auto link = connect_with_adapter();
  ASSERT_TRUE(link);
  const std::string interface = adapter_interface();
  ASSERT_NE(interface, "");
  // The policy binds to the interface holding its address when it is made:
  // the address is there before the session could set it.
  ASSERT_EQ(platform::testing::run_command({"ip", "addr", "add", "198.19.0.2/24", "dev", interface}), 0);

  host_disk_->fill();
  ASSERT_TRUE(ipc::send_to_service(link->to_service, start_vpn()));
  const std::string failed = "][ERROR] Failed to set speed limit network Qos policy: []\n";
  for (int i = 0; i < 1000 && log_text().find(failed) == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(log_text().find(failed), std::string::npos) << log_text();
  EXPECT_FALSE(shaped(interface));

  host_disk_->release_fill();
  ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true));
  EXPECT_FALSE(shaped(interface));
  EXPECT_FALSE(qos_policy_present());
}

// ---------------------------------------------------------------------------
// Other users of the machine. Each acts in a process of its own with only
// its own rights, as its app would.

// An account of the test's own: made when missing, removed afterwards (also
// when an earlier run that ended early left it behind).
class TestUser {
 public:
  TestUser(std::string name, uid_t uid) : name_(std::move(name)) {
    if (const passwd* left = ::getpwnam(name_.c_str()); left != nullptr && left->pw_uid == uid) {
      ours_ = true;
    } else if (left == nullptr) {
      auto made = platform::testing::run("useradd", {"--no-create-home", "--user-group", "--uid", std::to_string(uid),
                                                     "--shell", "/usr/sbin/nologin", name_});
      EXPECT_EQ(made.status, 0u) << made.err;
      ours_ = made.status == 0;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    EXPECT_NE(pw, nullptr) << name_;
    if (pw != nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~TestUser() {
    if (ours_) (void)platform::testing::run("userdel", {name_});
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool ours_ = false;
};

// A line from a user's process to the test, and a go from the test back.
class Gate {
 public:
  Gate() {
    int up[2], down[2];
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    up_read_.reset(up[0]);
    up_write_.reset(up[1]);
    down_read_.reset(down[0]);
    down_write_.reset(down[1]);
  }
  // In the user's process.
  void tell(const std::string& line) const { (void)!::write(up_write_.get(), (line + "\n").data(), line.size() + 1); }
  void wait_go() const {
    char c;
    (void)!::read(down_read_.get(), &c, 1);
  }
  // In the test: the next line (bounded; empty when none came).
  std::string heard() const {
    std::string line;
    for (char c; line.size() < 4096;) {
      pollfd p{up_read_.get(), POLLIN, 0};
      if (::poll(&p, 1, 120000) != 1 || ::read(up_read_.get(), &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }
  void go() const { (void)!::write(down_write_.get(), "g", 1); }

 private:
  base::UniqueFd up_read_, up_write_, down_read_, down_write_;
};

// StartServiceW of "Quarro LAN" with the two arguments: empty, or what failed.
std::string start_service_for(const fs::path& logs, const std::string& server_name) {
  auto manager = windows_vpn_service::open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return "manager: " + manager.error().debug();
  auto service = windows_vpn_service::open_vpn_service(*manager, windows_vpn_service::LINK_SERVICE_ACCESS);
  if (!service) return "open: " + service.error().debug();
  std::vector<std::u16string> args{u"--logging-directory", platform::to_utf16(logs.string()), u"--ipc-server-name",
                                   platform::to_utf16(server_name)};
  std::vector<const char16_t*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  auto started = scm::start_service(service->get(), static_cast<std::uint32_t>(argv.size()), argv.data());
  if (!started) return "start: " + started.error().display();
  return "";
}

// Waits (bounded) until the service reports Running, as a user may see it.
bool seen_running() {
  auto manager = windows_vpn_service::open_sc_manager(scm::SC_MANAGER_CONNECT);
  if (!manager) return false;
  auto service = windows_vpn_service::open_vpn_service(*manager, scm::SERVICE_QUERY_STATUS);
  if (!service) return false;
  for (int i = 0; i < 3000; ++i) {
    auto st = scm::query_service_status_ex(service->get(), scm::SC_STATUS_PROCESS_INFO);
    if (st && st->current_state == scm::SERVICE_RUNNING) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// What the app does to link, up to the service's first message.
struct UserLink {
  ipc::Receiver from_service;
  ipc::Sender to_service;
};
std::expected<UserLink, std::string> link_as_app(const fs::path& logs) {
  auto created = ipc::OneShotServer::create();
  if (!created) return std::unexpected("server: " + created.error().display());
  if (auto stopped = windows_vpn_service::stop_service_by_name(true); !stopped)
    return std::unexpected("stop: " + stopped.error().debug());
  if (auto failed = start_service_for(logs, created->name); !failed.empty()) return std::unexpected(failed);
  auto accepted = created->server.accept_for(30s);
  if (!accepted) return std::unexpected("accept: " + accepted.error().display());
  auto first = ipc::decode_to_app_message(std::move(accepted->first_message));
  auto* set = first ? std::get_if<ipc::ToAppMessages::SetToServiceSender>(&first->value) : nullptr;
  if (set == nullptr) return std::unexpected(std::string("no SetToServiceSender"));
  return UserLink{std::move(accepted->receiver), std::move(set->sender)};
}

// Asks for the MAC address: "mac" when it came.
std::string ask_mac(UserLink& link) {
  if (!ipc::send_to_service(link.to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}})) return "send failed";
  for (;;) {
    auto m = link.from_service.recv_for(60s);
    if (!m) return "no answer: " + m.error().display();
    auto decoded = ipc::decode_to_app_message(std::move(*m));
    if (decoded && std::holds_alternative<ipc::ToAppMessages::TapMacAddress>(decoded->value)) return "mac";
  }
}

// The whole of a user's app linking and asking for the MAC address.
std::string linked_as(const TestUser& user, const fs::path& logs) {
  return platform::testing::run_as(user.uid(), user.gid(), [&]() -> std::string {
    auto link = link_as_app(logs);
    if (!link) return link.error();
    return ask_mac(*link);
  });
}

// A server of the user's own whose queue of connections is full.
std::string wedge_with_full_backlog(const Gate& gate, const fs::path& logs) {
  auto created = ipc::OneShotServer::create();
  if (!created) return "server: " + created.error().display();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (ipc::run_directory() / (created->name + ".sock")).string();
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::vector<base::UniqueFd> queued;
  for (int i = 0; i < 1000; ++i) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }
  if (queued.empty()) return "no connection queued";
  if (auto failed = start_service_for(logs, created->name); !failed.empty()) return failed;
  // From Running on it takes a Stop; it then waits on the connect.
  if (!seen_running()) return "not running";
  gate.tell("ready");
  gate.wait_go();
  return "held";
}

// An app that links, then asks for the MAC address thousands of times and
// never reads an answer after the first.
std::string wedge_with_unread_answers(const Gate& gate, const fs::path& logs) {
  auto link = link_as_app(logs);
  if (!link) return link.error();
  if (auto mac = ask_mac(*link); mac != "mac") return mac;
  for (int i = 0; i < 5000; ++i) {
    if (!ipc::send_to_service(link->to_service, {ipc::ToServiceMessages::CreateOrOpenTap{true}})) break;
  }
  gate.tell("ready");
  gate.wait_go();
  return "held";
}

// The app of one user, another user's start at its server's name, and what
// reached the server.
std::string server_others_start_at(const Gate& gate) {
  auto created = ipc::OneShotServer::create();
  if (!created) return "server: " + created.error().display();
  gate.tell(created->name);
  gate.wait_go();
  auto accepted = created->server.accept_for(10ms);
  if (accepted) return "linked";
  return accepted.error().display();
}

TEST_F(ServiceScenario, OtherUsersCanNeitherWedgeNorTakeOverTheService) {
  ASSERT_EQ(run({"--install-service"}).status, 0);
  // Every user reaches the manager's socket and drop box below the root.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  TestUser first("qlan-t-first", 47601), second("qlan-t-second", 47602);
  ASSERT_NE(first.uid(), 0u);
  ASSERT_NE(second.uid(), 0u);
  const TestUser* const users[] = {&first, &second};
  auto home = [&](const TestUser& u) {
    const fs::path dir = root_ / ("home-" + std::to_string(u.uid()));
    fs::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), u.uid(), u.gid()), 0);
    EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
    return dir;
  };
  for (const TestUser* u : users) home(*u);
  auto logs_of = [&](const TestUser& u) { return home(u) / "share" / "logs"; };

  // A user who would stop the service for good, and another who then needs it.
  struct Wedge {
    const char* what;
    std::function<std::string(const Gate&, const fs::path&)> hold;
  };
  const Wedge wedges[] = {{"a server whose queue is full", wedge_with_full_backlog},
                          {"an app that never reads", wedge_with_unread_answers}};
  for (const Wedge& w : wedges) {
    SCOPED_TRACE(w.what);
    Gate gate;
    auto holder =
        platform::testing::UserProcess::start(first.uid(), first.gid(), [&] { return w.hold(gate, logs_of(first)); });
    ASSERT_EQ(gate.heard(), "ready");
    // The other user's app stops the service (waiting up to 10 s) and links.
    EXPECT_EQ(linked_as(second, logs_of(second)), "mac") << slurp(logs_of(first) / "quarro-lan-vpn-service.log");
    gate.go();
    EXPECT_EQ(holder.wait(), "held");
  }

  // Another user starts the service at the first user's server name: that
  // service talks to no one, and the server gets nothing. A user outside
  // the Interactive group may not start it at all.
  struct Intruder {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::string start;
  };
  const Intruder intruders[] = {
      {"a second interactive user", second.uid(), second.gid(), ""},
      {"nobody", 65534, 65534, "open: Winapi(Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" })"},
  };
  for (const Intruder& in : intruders) {
    SCOPED_TRACE(in.what);
    ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true));
    Gate gate;
    auto victim =
        platform::testing::UserProcess::start(first.uid(), first.gid(), [&] { return server_others_start_at(gate); });
    const std::string name = gate.heard();
    ASSERT_TRUE(ipc::is_uuid_text(name)) << name;
    const fs::path logs = in.uid == 65534 ? fs::path("/tmp") : logs_of(second);
    EXPECT_EQ(platform::testing::run_as(in.uid, in.gid, [&] { return start_service_for(logs, name); }), in.start);
    EXPECT_TRUE(wait_stopped());
    gate.go();
    EXPECT_EQ(victim.wait(), "Error in IO: timed out.");
  }

  // A logging directory through the user's link into a folder of root's:
  // the service serves without a log and makes nothing there; one of the
  // user's own gets a log file of the user's.
  const fs::path roots = root_ / "root-owned";
  fs::create_directories(roots);
  ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
  fs::create_symlink(roots, home(first) / "data");
  EXPECT_EQ(linked_as(first, home(first) / "data" / "quarro" / "logs"), "mac");
  EXPECT_TRUE(fs::is_empty(roots));
  EXPECT_EQ(linked_as(first, logs_of(first)), "mac");
  struct stat st {};
  ASSERT_EQ(::stat((logs_of(first) / "quarro-lan-vpn-service.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, first.uid());
  ASSERT_TRUE(windows_vpn_service::stop_service_by_name(true));
}

}  // namespace
