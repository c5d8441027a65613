// The adapter set-up on the host implementation: a real TAP device in a
// namespace of the test's own, run through the stand-in programs and the
// driver package placed beside the test.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "base/unique_fd.hpp"
#include "manage_tap_windows/manage_tap_windows.hpp"
#include "platform/iphlpapi.hpp"
#include "platform/registry.hpp"
#include "platform/tap_device.hpp"
#include "platform/utf16.hpp"
#include "platform_testing/host_scenario.hpp"
#include "platform_testing/sized_tmpfs.hpp"
#include "tap_windows/iface.hpp"
#include "tap_windows/tap_adapter.hpp"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::testing;

using AdapterSetup = platform::testing::NetnsTest;

tap_windows::TapAdapter install() {
  std::optional<tap_windows::TapAdapter> slot;
  auto r = manage_tap_windows::install_and_open_tap_device(slot);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
  EXPECT_TRUE(slot.has_value());
  return slot ? std::move(*slot) : tap_windows::TapAdapter{};
}

TEST_F(AdapterSetup, FreshMachineGetsANamedAdapterThatTheNextSetupFinds) {
  auto& logs = base::log::testing::CaptureLogger::install();
  tap_windows::TapAdapter adapter = install();
  auto links = tap_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].alias, "Quarro LAN");
  EXPECT_TRUE(logs.contains(base::log::Level::Info, "client::tap_device", "TAP device opened"));

  auto mac = tap_windows::get_tap_mac(adapter.handle);
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(mac_text(mac->bytes.data()), links[0].mac);

  tap_windows::TapAdapter again = install();  // while the first still holds its handle
  EXPECT_EQ(again.luid, adapter.luid);
  EXPECT_EQ(tap_links().size(), 1u);
  EXPECT_EQ(present_devices(), 1u);

  auto found = tap_windows::open_adapter(tap_windows::kComponentId, tap_windows::kAdapterAlias);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(tap_windows::delete_adapter(*found).has_value());
  EXPECT_TRUE(tap_links().empty());
  EXPECT_EQ(tap_windows::delete_adapter(*found).error().text(), std::optional<std::string>("Device not found"));
}

TEST_F(AdapterSetup, Ipv4AddressReplacesEveryIpv4AddressAndKeepsIpv6) {
  tap_windows::TapAdapter adapter = install();
  const std::string dev = tap_links().at(0).name;
  ASSERT_EQ(run("ip", {"addr", "add", "198.18.1.1/24", "dev", dev}).status, 0u);
  ASSERT_EQ(run("ip", {"addr", "add", "198.18.2.1/16", "dev", dev}).status, 0u);
  ASSERT_EQ(run("ip", {"addr", "add", "2001:db8::1/64", "dev", dev, "nodad"}).status, 0u);

  ASSERT_TRUE(tap_windows::set_ipv4_address(adapter, {198, 18, 5, 1}, {255, 255, 255, 0}).has_value());
  EXPECT_EQ(addresses_of(dev), (std::vector<std::string>{"inet 198.18.5.1/24", "inet6 2001:db8::1/64"}));
  EXPECT_EQ(addresses_of("lo"), (std::vector<std::string>{"inet 127.0.0.1/8", "inet6 ::1/128"}));

  auto guid = ConvertInterfaceLuidToGuid(NetLuid{adapter.luid});
  ASSERT_TRUE(guid.has_value());
  auto tcpip = RegOpenKeyExW(
      RootKey::HKEY_LOCAL_MACHINE,
      u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + to_utf16(guid_text(*guid)), 0,
      KEY_READ);
  ASSERT_TRUE(tcpip.has_value());
  EXPECT_EQ(query_u32(*tcpip, u"EnableDHCP"), 0u);
}

std::string tc_classes(const std::string& dev) { return run("tc", {"class", "show", "dev", dev}).out; }

TEST_F(AdapterSetup, SpeedLimitIsATrafficControlRuleUntilRemoved) {
  auto& logs = base::log::testing::CaptureLogger::install();
  tap_windows::TapAdapter adapter = install();
  const std::string dev = tap_links().at(0).name;
  ASSERT_TRUE(tap_windows::set_ipv4_address(adapter, {198, 18, 5, 1}, {255, 255, 255, 0}).has_value());

  manage_tap_windows::set_speed_limit_policy({198, 18, 5, 1}, 1000000);
  EXPECT_TRUE(logs.messages(base::log::Level::Error).empty());
  EXPECT_NE(tc_classes(dev).find("rate 1Mbit"), std::string::npos) << tc_classes(dev);
  // Run again: the policy exists, so it is updated with the new rate.
  manage_tap_windows::set_speed_limit_policy({198, 18, 5, 1}, 2000000);
  EXPECT_TRUE(logs.messages(base::log::Level::Error).empty());
  EXPECT_NE(tc_classes(dev).find("rate 2Mbit"), std::string::npos) << tc_classes(dev);

  ASSERT_TRUE(manage_tap_windows::remove_speed_limit_policy().has_value());
  // The removal is not waited for by its caller.
  for (int i = 0; i < 200 && !tc_classes(dev).empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tc_classes(dev), "");
}

// A room without a limit hands out 0, which traffic control refuses: the
// failure is logged and no rule is left behind.
TEST_F(AdapterSetup, SpeedLimitOfZeroIsRefusedAndLogged) {
  auto& logs = base::log::testing::CaptureLogger::install();
  tap_windows::TapAdapter adapter = install();
  const std::string dev = tap_links().at(0).name;
  ASSERT_TRUE(tap_windows::set_ipv4_address(adapter, {198, 18, 5, 1}, {255, 255, 255, 0}).has_value());

  manage_tap_windows::set_speed_limit_policy({198, 18, 5, 1}, 0);
  auto errors = logs.messages(base::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Failed to set speed limit network Qos policy: []");
  EXPECT_EQ(tc_classes(dev), "");
}

// A full host root while the policy is made: the store cannot record it,
// so no rule is in force either (a rule the store does not know would
// outlive every removal).
TEST_F(AdapterSetup, SpeedLimitThatCannotBeRecordedIsNotApplied) {
  SizedTmpfs disk(root_.path(), 1024 * 1024);
  auto& logs = base::log::testing::CaptureLogger::install();
  tap_windows::TapAdapter adapter = install();
  const std::string dev = tap_links().at(0).name;
  ASSERT_TRUE(tap_windows::set_ipv4_address(adapter, {198, 18, 5, 1}, {255, 255, 255, 0}).has_value());

  disk.fill();
  manage_tap_windows::set_speed_limit_policy({198, 18, 5, 1}, 100000000);
  EXPECT_EQ(logs.messages(base::log::Level::Error),
            std::vector<std::string>{"Failed to set speed limit network Qos policy: []"});
  EXPECT_EQ(tc_classes(dev), "");

  disk.release_fill();
  manage_tap_windows::set_speed_limit_policy({198, 18, 5, 1}, 100000000);
  EXPECT_NE(tc_classes(dev).find("rate 100Mbit"), std::string::npos) << tc_classes(dev);
  manage_tap_windows::remove_stale_speed_limit_policy();
  EXPECT_EQ(tc_classes(dev), "");
}

// The removal also clears a policy's rule that the store does not know, on
// the program's own adapter only.
TEST_F(AdapterSetup, RemovalClearsUnrecordedRulesOnTheOwnAdapter) {
  tap_windows::TapAdapter adapter = install();
  const std::string dev = tap_links().at(0).name;
  ASSERT_EQ(run("ip", {"tuntap", "add", "dev", "qother", "mode", "tap"}).status, 0u);
  for (const std::string& link : {dev, std::string("qother")}) {
    ASSERT_EQ(run("tc", {"qdisc", "add", "dev", link, "root", "handle", "1:", "htb", "default", "0"}).status, 0u);
    ASSERT_EQ(
        run("tc", {"class", "add", "dev", link, "parent", "1:", "classid", "1:1", "htb", "rate", "100mbit"}).status,
        0u);
  }
  ASSERT_NE(tc_classes(dev), "");

  manage_tap_windows::remove_stale_speed_limit_policy();
  EXPECT_EQ(tc_classes(dev), "");
  EXPECT_NE(tc_classes("qother").find("rate 100Mbit"), std::string::npos) << tc_classes("qother");
}

// An adapter deleted from outside between two starts: the second start
// finds no adapter by the alias, creates one and names it, and the record
// of the deleted one is gone with it.
TEST_F(AdapterSetup, AdapterDeletedFromOutsideIsReplacedByTheNextStart) {
  { tap_windows::TapAdapter first = install(); }
  ASSERT_EQ(run("ip", {"link", "del", tap_links().at(0).name}).status, 0u);
  ASSERT_TRUE(tap_links().empty());

  tap_windows::TapAdapter second = install();
  auto links = tap_links();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].alias, "Quarro LAN");
  EXPECT_EQ(present_devices(), 1u);
  auto all = SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, u"", 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(SetupDiEnumDeviceInfo(*all, 0).has_value());
  EXPECT_FALSE(SetupDiEnumDeviceInfo(*all, 1).has_value());
  auto mac = tap_windows::get_tap_mac(second.handle);
  ASSERT_TRUE(mac.has_value()) << mac.error().display();
  EXPECT_EQ(mac_text(mac->bytes.data()), links[0].mac);
}

// Failures of the host that Windows has codes for keep their cause: an
// adapter whose interface was deleted while open, a read-only host root.
TEST_F(AdapterSetup, ErrorsOfAVanishedAdapterAndAReadOnlyRootNameTheirCause) {
  SizedTmpfs disk(root_.path(), 1024 * 1024);
  std::optional<tap_windows::TapAdapter> slot;
  ASSERT_TRUE(manage_tap_windows::install_and_open_tap_device(slot).has_value());
  ASSERT_EQ(run("ip", {"link", "del", tap_links().at(0).name}).status, 0u);

  auto shown = [](const auto& result) { return result ? std::string("success") : result.error().display(); };
  const std::string gone = "The specified network resource or device is no longer available. (os error -2147024841)";
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const FileHandle& handle = slot->handle;
  std::vector<Case> cases = {
      {"MAC address", shown(tap_windows::get_tap_mac(handle)), gone},
      {"MTU", shown(tap_windows::tap_ioctl_u32(handle, 0x22000C, 0)), gone},
      {"media status", shown(tap_windows::tap_ioctl_u32(handle, 0x220018, 1)), gone},
  };
  slot.reset();
  disk.set_read_only(true);
  cases.push_back({"adapter on a read-only root", shown(manage_tap_windows::install_and_open_tap_device(slot)),
                   "Failed to open or create TAP: The media is write protected. (os error -2147024877)"});
  disk.set_read_only(false);
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;
}

TEST_F(AdapterSetup, NetworkProfileFailsWithPowershellsErrorTextWithoutTheAlias) {
  auto& logs = base::log::testing::CaptureLogger::install();
  manage_tap_windows::set_network_profile_private();
  auto errors = logs.messages(base::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Setting profile for Quarro LAN to private failed: Set-NetConnectionProfile : No "
                            "MSFT_NetConnectionProfile objects found with property 'InterfaceAlias' equal to "
                            "'Quarro LAN'.",
                            0),
            0u)
      << errors[0];

  logs.clear();
  tap_windows::TapAdapter adapter = install();
  manage_tap_windows::set_network_profile_private();
  EXPECT_TRUE(logs.messages(base::log::Level::Error).empty());
  auto guid = ConvertInterfaceLuidToGuid(NetLuid{adapter.luid});
  ASSERT_TRUE(guid.has_value());
  auto profile = RegOpenKeyExW(
      RootKey::HKEY_LOCAL_MACHINE,
      u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\" + to_utf16(guid_text(*guid)), 0,
      KEY_READ);
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(query_u32(*profile, u"Category"), 1u);  // Private
}

// An IPv4/UDP frame from 198.18.5.2 (a made-up peer) to the adapter.
std::vector<std::uint8_t> udp_frame(const std::array<std::uint8_t, 6>& dst_mac, std::uint16_t port,
                                    std::string_view payload) {
  std::vector<std::uint8_t> f = {dst_mac[0], dst_mac[1], dst_mac[2], dst_mac[3], dst_mac[4], dst_mac[5], 0x02,
                                 0x00,       0x00,       0x00,       0x00,       0x02,       0x08,       0x00};
  const auto total = static_cast<std::uint16_t>(20 + 8 + payload.size());
  std::array<std::uint8_t, 20> ip = {0x45,
                                     0,
                                     static_cast<std::uint8_t>(total >> 8),
                                     static_cast<std::uint8_t>(total),
                                     0,
                                     0,
                                     0x40,
                                     0,
                                     64,
                                     17,
                                     0,
                                     0,
                                     198,
                                     18,
                                     5,
                                     2,
                                     198,
                                     18,
                                     5,
                                     1};
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ip.size(); i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<std::uint8_t>(~sum >> 8);
  ip[11] = static_cast<std::uint8_t>(~sum);
  f.insert(f.end(), ip.begin(), ip.end());
  const auto udp_len = static_cast<std::uint16_t>(8 + payload.size());
  const std::uint8_t udp[8] = {0x9c,
                               0x40,
                               static_cast<std::uint8_t>(port >> 8),
                               static_cast<std::uint8_t>(port),
                               static_cast<std::uint8_t>(udp_len >> 8),
                               static_cast<std::uint8_t>(udp_len),
                               0,
                               0};
  f.insert(f.end(), udp, udp + 8);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST_F(AdapterSetup, FramesPassBetweenTheDeviceFileAndTheInterface) {
  tap_windows::TapAdapter adapter = install();
  ASSERT_TRUE(tap_windows::set_media_connected(adapter).has_value());
  ASSERT_TRUE(tap_windows::set_ipv4_address(adapter, {198, 18, 5, 1}, {255, 255, 255, 0}).has_value());
  auto mac = tap_windows::get_tap_mac(adapter.handle);
  ASSERT_TRUE(mac.has_value());
  // A fixed neighbour entry, so that the interface sends IPv4 frames at once.
  ASSERT_EQ(run("ip", {"neigh", "replace", "198.18.5.2", "lladdr", "02:00:00:00:00:02", "dev", tap_links().at(0).name})
                .status,
            0u);

  boost::asio::io_context io;
  auto stream = FrameStream::open(io.get_executor(), adapter.handle);
  ASSERT_TRUE(stream.has_value());

  // Interface -> device file: a datagram to the peer leaves as one frame.
  const base::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(tx);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(40000);
  ::inet_pton(AF_INET, "198.18.5.2", &peer.sin_addr);
  std::array<std::uint8_t, 2048> frame{};
  std::optional<std::size_t> got;
  boost::asio::steady_timer resend(io);
  boost::asio::steady_timer give_up(io);
  std::function<void()> send_again = [&] {
    ::sendto(tx.get(), "to-peer", 7, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    resend.expires_after(100ms);
    resend.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) send_again();
    });
  };
  std::function<void()> read_one = [&] {
    stream->async_read_some(boost::asio::buffer(frame), [&](const boost::system::error_code& ec, std::size_t n) {
      if (ec) return;
      // Skip other traffic (router solicitations and the like).
      if (n > 14 + 28 && frame[12] == 0x08 && frame[13] == 0x00 && std::memcmp(&frame[n - 7], "to-peer", 7) == 0) {
        got = n;
        resend.cancel();
        give_up.cancel();
        return;
      }
      read_one();
    });
  };
  give_up.expires_after(10s);
  give_up.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) {
      stream->cancel();
      resend.cancel();
    }
  });
  send_again();
  read_one();
  io.run_for(15s);
  ASSERT_TRUE(got.has_value()) << "no frame read from the device file";
  EXPECT_EQ(std::memcmp(&frame[6], mac->bytes.data(), 6), 0);

  // Device file -> interface: a frame written arrives as a datagram.
  const base::UniqueFd rx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  ASSERT_TRUE(rx);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(40001);
  ::inet_pton(AF_INET, "198.18.5.1", &local.sin_addr);
  ASSERT_EQ(::bind(rx.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
  const auto out_frame = udp_frame(mac->bytes, 40001, "to-adapter");
  std::string received;
  for (int attempt = 0; attempt < 100 && received.empty(); ++attempt) {
    io.restart();
    std::optional<std::size_t> written;
    stream->async_write_some(boost::asio::buffer(out_frame), [&](const boost::system::error_code& ec, std::size_t n) {
      if (!ec) written = n;
    });
    io.run_for(1s);
    ASSERT_EQ(written, out_frame.size());
    std::this_thread::sleep_for(50ms);
    char buf[64];
    ssize_t n = ::recv(rx.get(), buf, sizeof buf, 0);
    if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, "to-adapter");
}

// The datagrams to 198.18.5.2 ports `first`.. that arrive on `fd` within a
// bound, by port; stops once `count` distinct ones are in.
std::set<std::uint16_t> frames_to_peer(int fd, std::uint16_t first, std::size_t count,
                                       std::chrono::milliseconds bound) {
  std::set<std::uint16_t> ports;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::array<std::uint8_t, 2048> frame{};
  while (ports.size() < count) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = ::read(fd, frame.data(), frame.size());
    if (n < 14 + 28) continue;
    if (frame[12] != 0x08 || frame[13] != 0x00 || frame[14 + 9] != 17) continue;
    if (frame[14 + 16] != 198 || frame[14 + 17] != 18 || frame[14 + 18] != 5 || frame[14 + 19] != 2) continue;
    const auto port = static_cast<std::uint16_t>(frame[14 + 20 + 2] << 8 | frame[14 + 20 + 3]);
    if (port >= first && port < first + count) ports.insert(port);
  }
  return ports;
}

// Datagrams to 198.18.5.2, one per port (one flow each: a multi-queue device
// would spread them over its queues).
void send_flows(std::uint16_t first, std::size_t count) {
  const base::UniqueFd tx(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(tx);
  for (std::size_t i = 0; i < count; ++i) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(first + i));
    ::inet_pton(AF_INET, "198.18.5.2", &peer.sin_addr);
    ::sendto(tx.get(), "flow", 4, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }
}

// A second handle (an aborted session's still open, or `--delete-tap` beside
// a session) never takes frames from the newest one: that one gets every
// frame; the older one is cut off until the newest closes, then it gets
// every frame again. Control requests work on both throughout.
TEST_F(AdapterSetup, NewestHandleTakesEveryFrame) {
  tap_windows::TapAdapter adapter = install();
  ASSERT_TRUE(tap_windows::set_media_connected(adapter).has_value());
  ASSERT_TRUE(tap_windows::set_ipv4_address(adapter, {198, 18, 5, 1}, {255, 255, 255, 0}).has_value());
  ASSERT_EQ(run("ip", {"neigh", "replace", "198.18.5.2", "lladdr", "02:00:00:00:00:02", "dev", tap_links().at(0).name})
                .status,
            0u);
  auto guid = ConvertInterfaceLuidToGuid(NetLuid{adapter.luid});
  ASSERT_TRUE(guid.has_value());
  constexpr std::size_t kFlows = 24;
  {
    auto newer = open_device(*guid);
    ASSERT_TRUE(newer.has_value()) << *newer.error().raw_os_error();
    send_flows(41000, kFlows);
    EXPECT_EQ(frames_to_peer(newer->native_handle(), 41000, kFlows, 5s).size(), kFlows);
    EXPECT_TRUE(frames_to_peer(adapter.handle.native_handle(), 41000, kFlows, 200ms).empty());
    std::array<std::uint8_t, 6> mac{};
    EXPECT_EQ(DeviceIoControl(adapter.handle, 0x220004, {}, mac).value_or(0), 6u);
    std::array<std::uint8_t, 4> on = {1, 0, 0, 0}, out{};
    EXPECT_TRUE(DeviceIoControl(adapter.handle, 0x220018, on, out).has_value());
    EXPECT_TRUE(DeviceIoControl(*newer, 0x220004, {}, mac).has_value());
  }
  send_flows(42000, kFlows);
  EXPECT_EQ(frames_to_peer(adapter.handle.native_handle(), 42000, kFlows, 5s).size(), kFlows);
}

TEST_F(AdapterSetup, StoppingAWaitingReadEndsItAtOnce) {
  tap_windows::TapAdapter adapter = install();
  boost::asio::io_context io;
  auto stream = FrameStream::open(io.get_executor(), adapter.handle);
  ASSERT_TRUE(stream.has_value());
  std::array<std::uint8_t, 2048> frame{};
  std::optional<boost::system::error_code> result;
  stream->async_read_some(boost::asio::buffer(frame),
                          [&](const boost::system::error_code& ec, std::size_t) { result = ec; });
  io.poll();
  EXPECT_FALSE(result.has_value());
  stream->cancel();
  io.run_for(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, boost::asio::error::operation_aborted);
}

}  // namespace
