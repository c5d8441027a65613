// Runs one VPN session on this machine's adapter, outside the admin service,
// for scenario tests and the tunnel benchmark. Status reports go to standard
// output, log lines to standard error, each with the seconds since start.

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "client/session.hpp"
#include "manage_tap_windows/manage_tap_windows.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "shared/session_cipher.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

// Fractional seconds since kStart. Callers print it with %.3f, so 1.5 s after start appears as
// 1.500.
double seconds_since_start() { return std::chrono::duration<double>(Clock::now() - kStart).count(); }

// Installed by main for the whole run. It writes each record as one stderr line with the elapsed
// time, level name and target, so logs stay apart from the status lines on stdout.
class StderrLogger final : public base::log::Logger {
 public:
  explicit StderrLogger(base::log::Level max) : max_(max) {}
  // A record passes when its level compares at or below max_. The target is ignored.
  bool enabled(base::log::Level level, std::string_view) const override { return level <= max_; }
  void log(const base::log::Record& r) override {
    // target and message are string_views that need not end in a null, so they print with %.*s and
    // an explicit length. The level name is copied into a std::string to get a terminated C
    // string.
    std::fprintf(stderr, "%.3f [%s][%.*s] %.*s\n", seconds_since_start(),
                 std::string(base::log::level_name(r.level)).c_str(), static_cast<int>(r.target.size()),
                 r.target.data(), static_cast<int>(r.message.size()), r.message.data());
  }

 private:
  base::log::Level max_;
};

// Printed to stdout on --help and to stderr after every argument error.
const char* kUsage =
    "quarro-session-runner: runs one VPN session for tests and benchmarks only; not part of the product.\n"
    "\n"
    "Usage: quarro-session-runner --server <ipv4:port> --ip <a.b.c.d> --mask <a.b.c.d>\n"
    "                             --session <32 hex id>:<32 hex key> [--restart-after <seconds>]\n"
    "                             [--log-level error|warn|info|debug|trace]\n"
    "                             [--workers <runtime threads, 0: one per processor>]\n"
    "                             [--data-path own-thread|runtime] [--batch <1 to 64>]\n"
    "                             [--udp-offloads on|off] [--tap-offloads on|off]\n"
    "Without the last four the data path runs as the admin service runs it.\n";

bool parse_ipv4(std::string_view text, client::Ipv4Address& out) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(text).c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a.s_addr, 4);
  return true;
}

// out is written only when shared::parse_hex16 succeeds, so a failed parse keeps the previous
// value.
bool parse_hex16(std::string_view text, std::array<std::uint8_t, 16>& out) {
  auto bytes = shared::parse_hex16(text);
  if (bytes) out = *bytes;
  return bytes.has_value();
}

// Open descriptors of the TAP device: the adapter's handle while a session
// or one of its pumps still holds it.
int open_tap_handles() {
  // Returns -1 when /proc/self/fd cannot be opened. main's wait loop treats that like descriptors
  // still open.
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (auto* entry = ::readdir(dir)) {
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink writes no terminating null, so one byte of target is kept free for it. Entries such
    // as "." and "..", and links that cannot be read, give n <= 0 and are skipped.
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (std::strcmp(target, "/dev/net/tun") == 0) ++count;
  }
  ::closedir(dir);
  return count;
}

// Each status line is flushed at once, so a test reading the pipe sees every report as it happens.
void report(const char* what) {
  std::printf("%.3f status: %s\n", seconds_since_start(), what);
  std::fflush(stdout);
}

// install_and_open_tap_device fills slot on success. On failure the error is printed and nullopt
// returned, which main turns into exit status 1.
std::optional<tap_windows::TapAdapter> open_adapter() {
  std::optional<tap_windows::TapAdapter> slot;
  if (auto r = manage_tap_windows::install_and_open_tap_device(slot); !r) {
    std::fprintf(stderr, "cannot open the adapter: %s\n", r.error().debug().c_str());
    return std::nullopt;
  }
  return slot;
}

// Builds the session's environment from the real adapter calls and spawns the session on rt. The
// returned handle is how main later aborts it. The adapter is moved into the session inputs.
runtime::JoinHandle<void> start_session(runtime::Runtime& rt, tap_windows::TapAdapter adapter,
                                        const client::SocketAddress& server, client::Ipv4Address ip,
                                        client::Ipv4Address mask, const shared::SessionCipher& cipher,
                                        const client::DataPathOptions& data_path) {
  // Both ends of the status channel go into the session inputs; this function keeps neither.
  auto [status_tx, status_rx] = runtime::unbounded_channel<bool>();
  client::SessionEnvironment environment;
  environment.set_media_connected = [](const tap_windows::TapAdapter& a) {
    return tap_windows::set_media_connected(a);
  };
  environment.set_ipv4_address = [](const tap_windows::TapAdapter& a, tap_windows::Ipv4 i, tap_windows::Ipv4 m) {
    return tap_windows::set_ipv4_address(a, i, m);
  };
  // Every report other than FirstPingSucceeded is printed as the ping-failed status, and the
  // callback always returns success.
  environment.send_to_app = [](client::SessionReport r) -> std::expected<void, base::Error> {
    report(r == client::SessionReport::FirstPingSucceeded ? "StatusReportFirsPingSucceed"
                                                          : "StatusReportVpnPingFailed");
    return {};
  };
  environment.start_network_profile_private = [] {};
  // Holds the defaults unless --data-path, --batch or an offload option was given.
  environment.data_path = data_path;
  return runtime::spawn(
      rt.executor(), client::run_vpn_session_in(client::VpnSessionInputs{std::move(adapter), server, ip, mask, cipher,
                                                                         std::move(status_tx), std::move(status_rx)},
                                                std::move(environment)));
}

}  // namespace

int main(int argc, char** argv) {
  // Every option takes a value, so the loop consumes arguments in pairs. --help is the only one
  // accepted alone, and it exits 0 if reached before any error.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::optional<client::SocketAddressV4> server;
  client::Ipv4Address ip{}, mask{};
  bool have_ip = false, have_mask = false, have_session = false;
  shared::SessionCipher cipher;
  double restart_after = 0;
  std::size_t workers = 0;
  client::DataPathOptions data_path;
  base::log::Level level = base::log::Level::Info;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // A last argument with no value exits 2 before its name is checked, so even an unknown option
    // in last place reports that it needs a value.
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%.*s needs a value\n\n%s", static_cast<int>(arg.size()), arg.data(), kUsage);
      return 2;
    }
    const std::string_view value = args[++i];
    bool ok = true;
    if (arg == "--server") {
      const auto colon = value.rfind(':');
      client::SocketAddressV4 s;
      unsigned port = 0;
      ok = colon != std::string_view::npos && parse_ipv4(value.substr(0, colon), s.ip);
      if (ok) {
        auto [end, ec] = std::from_chars(value.data() + colon + 1, value.data() + value.size(), port);
        ok = ec == std::errc() && end == value.data() + value.size() && port > 0 && port < 65536;
      }
      s.port = static_cast<std::uint16_t>(port);
      server = s;
    } else if (arg == "--ip") {
      // ok and have_ip come from the same parse. A repeated option overwrites the earlier value.
      ok = have_ip = parse_ipv4(value, ip);
    } else if (arg == "--mask") {
      ok = have_mask = parse_ipv4(value, mask);
    } else if (arg == "--session") {
      // Splits at the first colon. The left half goes to session_id and the right half to
      // encryption_key, and each must be accepted by shared::parse_hex16.
      const auto colon = value.find(':');
      ok = have_session = colon != std::string_view::npos && parse_hex16(value.substr(0, colon), cipher.session_id) &&
                          parse_hex16(value.substr(colon + 1), cipher.encryption_key);
    } else if (arg == "--restart-after") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), restart_after);
      // Zero or negative values are rejected, so restart_after is still 0 only when the option is
      // absent, which main reads as "no restart".
      ok = ec == std::errc() && end == value.data() + value.size() && restart_after > 0;
    } else if (arg == "--workers") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), workers);
      // Any size_t is accepted, including 0, which the usage text describes as one runtime thread
      // per processor.
      ok = ec == std::errc() && end == value.data() + value.size();
    } else if (arg == "--data-path") {
      ok = value == "own-thread" || value == "runtime";
      data_path.own_thread = value == "own-thread";
    } else if (arg == "--batch") {
      auto& batch = data_path.pumps.batch;
      // Parsed straight into data_path.pumps.batch and then range-checked, so a value outside
      // 1..64 exits before it is used.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), batch);
      ok = ec == std::errc() && end == value.data() + value.size() && batch >= 1 && batch <= 64;
    } else if (arg == "--udp-offloads") {
      ok = value == "on" || value == "off";
      data_path.pumps.udp_offloads = value == "on";
    } else if (arg == "--tap-offloads") {
      ok = value == "on" || value == "off";
      data_path.pumps.tap_offloads = value == "on";
    } else if (arg == "--log-level") {
      const std::pair<std::string_view, base::log::Level> levels[] = {{"error", base::log::Level::Error},
                                                                      {"warn", base::log::Level::Warn},
                                                                      {"info", base::log::Level::Info},
                                                                      {"debug", base::log::Level::Debug},
                                                                      {"trace", base::log::Level::Trace}};
      // ok starts false and only an exact name from the table sets it, so "warning" or "INFO" is a
      // bad argument.
      ok = false;
      for (auto& [name, l] : levels)
        if (value == name) ok = true, level = l;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "bad argument %.*s %.*s\n\n%s", static_cast<int>(arg.size()), arg.data(),
                   static_cast<int>(value.size()), value.data(), kUsage);
      return 2;
    }
  }
  // Checked after the loop, so the required options may come in any order.
  if (!server || !have_ip || !have_mask || !have_session) {
    std::fprintf(stderr, "--server, --ip, --mask and --session are required\n\n%s", kUsage);
    return 2;
  }
  base::log::set_logger(std::make_unique<StderrLogger>(level));
  // The global filter gets the same integer value as level, cast through int into LevelFilter.
  base::log::set_max_level(static_cast<base::log::LevelFilter>(static_cast<int>(level)));
  // Line buffering sends every stdout line to a pipe at its newline, including printf lines that
  // are not followed by an explicit flush.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  auto adapter = open_adapter();
  if (!adapter) return 1;
  // Built only after the adapter opens, so an adapter failure exits with 1 before any worker
  // starts.
  runtime::Runtime rt(workers);
  const client::SocketAddress server_address = *server;
  auto session = start_session(rt, std::move(*adapter), server_address, ip, mask, cipher, data_path);
  // With --restart-after, the session is aborted once after that delay and a new one is started on
  // a freshly opened adapter. Without it, the first session runs for the life of the process.
  if (restart_after > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(restart_after));
    session.abort();
    // After abort and detach, nothing waits on the old session. The TAP descriptor count below is
    // the only sign that it and its pumps have let go.
    session.detach();
    // The handle closes once the session and both pumps have let go.
    int open = -1;
    // Polls up to 100 times at 50 ms intervals, about 5 s. The printed count is 0 on success, the
    // last positive count on timeout, or -1 if /proc could not be read. The restart goes ahead in
    // every case.
    for (int i = 0; i < 100 && open != 0; ++i) {
      open = open_tap_handles();
      if (open != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%.3f adapter handles open after abort: %d\n", seconds_since_start(), open);
    auto again = open_adapter();
    if (!again) return 1;
    // The new handle replaces the detached one in session.
    session = start_session(rt, std::move(*again), server_address, ip, mask, cipher, data_path);
    std::printf("%.3f session restarted\n", seconds_since_start());
    std::fflush(stdout);
  }
  // main never returns from here. The sessions run on rt's workers while this thread sleeps.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
