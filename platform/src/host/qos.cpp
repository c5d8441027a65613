/*
 * Keeps a list of named rate-limit policies in a text file under state_root(). Each policy is
 * mirrored onto the traffic-control root discipline of the interface that holds an address in its
 * source prefix. create, update and remove take StateLock, load the whole list, change it and
 * write it back; create and update save before running tc, while remove clears first and saves
 * after. load and find read without the lock. enforce deletes an interface's root discipline and
 * then runs apply_commands, and remove_unrecorded_rules clears leftover HTB roots on present
 * devices that no stored policy names.
 */
#include "qos.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "devices.hpp"
#include "host_root.hpp"
#include "netlink.hpp"
#include "platform/io_error.hpp"
#include "platform/process.hpp"

namespace platform::host::qos {

namespace {

std::filesystem::path store_path() { return state_root() / "qos" / "active-store"; }

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string serialize(const std::vector<Policy>& policies) {
  std::string out = "quarro-qos-store 1\n";
  for (const auto& p : policies) {
    out += hex_encode(p.params.name) + " " + dotted(p.params.source) + "/" + std::to_string(p.params.prefix_length) +
           " " + std::to_string(p.params.bits_per_second) + " " +
           (p.interface.empty() ? "-" : hex_encode(p.interface)) + "\n";
  }
  return out;
}

std::expected<std::vector<Policy>, std::string> parse(std::string_view text) {
  constexpr std::string_view kMagic = "quarro-qos-store 1\n";
  if (!text.starts_with(kMagic)) return std::unexpected(std::string("the QoS policy store is damaged"));
  text.remove_prefix(kMagic.size());
  std::vector<Policy> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // A last line without its newline counts as damage, since serialize always ends every line
    // with one.
    if (nl == std::string_view::npos) return std::unexpected(std::string("the QoS policy store is damaged"));
    std::string line(text.substr(0, nl));
    text.remove_prefix(nl + 1);
    // Each width leaves room for the terminating null in its buffer, and exactly four fields must
    // be read or the store is treated as damaged.
    char name[512], prefix[32], iface[64];
    unsigned long long rate = 0;
    if (std::sscanf(line.c_str(), "%511s %31s %llu %63s", name, prefix, &rate, iface) != 4) {
      return std::unexpected(std::string("the QoS policy store is damaged"));
    }
    Policy p;
    auto n = hex_decode(name);
    std::string pre(prefix);
    auto slash = pre.find('/');
    in_addr addr{};
    if (!n || slash == std::string::npos || ::inet_pton(AF_INET, pre.substr(0, slash).c_str(), &addr) != 1) {
      return std::unexpected(std::string("the QoS policy store is damaged"));
    }
    p.params.name = *n;
    std::memcpy(p.params.source.data(), &addr, 4);
    // The digits after the slash give the prefix length; strtoul yields 0 when there are none.
    p.params.prefix_length = static_cast<unsigned>(std::strtoul(pre.c_str() + slash + 1, nullptr, 10));
    p.params.bits_per_second = rate;
    if (std::string_view(iface) != "-") {
      auto i = hex_decode(iface);
      if (!i) return std::unexpected(std::string("the QoS policy store is damaged"));
      p.interface = *i;
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Both helpers return an errno value, with 0 meaning success, and it is turned into text for the
// caller.
std::expected<void, std::string> save(const std::vector<Policy>& policies) {
  if (int e = make_dirs(store_path().parent_path()); e != 0) return std::unexpected(platform::errno_message(e));
  if (int e = write_file_atomic(store_path(), serialize(policies)); e != 0) {
    return std::unexpected(platform::errno_message(e));
  }
  return {};
}

// Compares the first prefix_length bits, most significant first. Prefix 20 checks bytes 0 and 1
// whole and the top 4 bits of byte 2, and a length of 0 matches every address.
bool in_prefix(const std::array<std::uint8_t, 16>& addr, const standins::QosParameters& p) {
  for (unsigned bit = 0; bit < p.prefix_length; ++bit) {
    const unsigned byte = bit / 8;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((addr[byte] & mask) != (p.source[byte] & mask)) return false;
  }
  return true;
}

// The interface holding an address of the policy's source prefix.
std::string interface_for(const standins::QosParameters& p) {
  // Any lookup failure yields an empty name, which callers treat as no interface to enforce on.
  auto addrs = nl::addresses(AF_INET);
  auto links = nl::links();
  if (!addrs || !links) return {};
  // The first matching address wins, in the order nl::addresses returned them.
  for (const auto& a : *addrs) {
    if (!in_prefix(a.bytes, p)) continue;
    for (const auto& l : *links) {
      if (l.index == a.ifindex) return l.name;
    }
  }
  return {};
}

std::string tc_program() {
  // The fixed locations are tried first; otherwise the plain name is left for run_process to look
  // up on PATH.
  for (const char* p : {"/usr/sbin/tc", "/sbin/tc"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "tc";
}

std::expected<void, std::string> run_tc(const std::vector<std::string>& args) {
  Command cmd{tc_program(), args, Stdio::Null, Stdio::Capture, Stdio::Capture};
  auto r = run_process(cmd);
  if (!r) return std::unexpected("tc could not be run: " + r.error().display());
  // A nonzero exit becomes an error naming the full command and tc's stderr, such as "tc qdisc del
  // dev eth0 root: " followed by that text.
  if (r->exit_code != 0) {
    std::string text(r->stderr_bytes.begin(), r->stderr_bytes.end());
    std::string line = "tc";
    for (const auto& a : args) line += " " + a;
    return std::unexpected(line + ": " + text);
  }
  return {};
}

// Whether the interface's root discipline is one that apply_commands made.
bool has_policy_discipline(const std::string& interface) {
  // stderr goes to /dev/null, and any failure to run the command or list the discipline counts as
  // no such discipline.
  Command cmd{tc_program(), {"qdisc", "show", "dev", interface, "root"}, Stdio::Null, Stdio::Capture, Stdio::Null};
  auto r = run_process(cmd);
  if (!r || r->exit_code != 0) return false;
  const std::string out(r->stdout_bytes.begin(), r->stdout_bytes.end());
  // Matches the handle 1: HTB root that the first of apply_commands adds, so roots made in any
  // other way are left alone.
  return out.starts_with("qdisc htb 1: root");
}

// Replaces whatever root discipline the interface had by the policy's.
std::expected<void, std::string> enforce(const std::string& interface, const standins::QosParameters& p) {
  (void)run_tc(clear_command(interface));
  // The commands run in order (qdisc, then its class, then the filter), and on the first failure
  // whatever root was built is deleted and tc's error is returned.
  for (const auto& args : apply_commands(interface, p)) {
    if (auto r = run_tc(args); !r) {
      (void)run_tc(clear_command(interface));
      return r;
    }
  }
  return {};
}

}  // namespace

std::vector<std::vector<std::string>> apply_commands(const std::string& interface, const standins::QosParameters& p) {
  // tc reads the suffix "bit" as bits per second, so 1000000 becomes "1000000bit".
  const std::string rate = std::to_string(p.bits_per_second) + "bit";
  const std::string source = dotted(p.source) + "/" + std::to_string(p.prefix_length);
  // One HTB class, 1:1, with both rate and ceil set to the limit. default 0 leaves unmatched
  // traffic unclassified, and the u32 filter sends packets from the source prefix into 1:1.
  return {
      {"qdisc", "add", "dev", interface, "root", "handle", "1:", "htb", "default", "0"},
      {"class", "add", "dev", interface, "parent", "1:", "classid", "1:1", "htb", "rate", rate, "ceil", rate},
      {"filter", "add", "dev", interface, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", "src",
       source, "flowid", "1:1"},
  };
}

// Deleting the root discipline takes its classes and filters with it.
std::vector<std::string> clear_command(const std::string& interface) {
  return {"qdisc", "del", "dev", interface, "root"};
}

std::expected<std::vector<Policy>, std::string> load() {
  auto text = read_file(store_path());
  if (!text) {
    // A missing file means there are no policies yet, not an error.
    if (text.error() == ENOENT) return std::vector<Policy>{};
    return std::unexpected(platform::errno_message(text.error()));
  }
  return parse(*text);
}

// Unlike the changing functions, find takes no lock, and it reports an unreadable store the same
// way as a name that is not there.
std::optional<Policy> find(const std::string& name) {
  auto all = load();
  if (!all) return std::nullopt;
  for (auto& p : *all) {
    if (p.params.name == name) return std::move(p);
  }
  return std::nullopt;
}

std::expected<void, std::string> create(const standins::QosParameters& params) {
  // The lock spans the whole load, modify and save, so two changes cannot overwrite each other's
  // writes.
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(platform::errno_message(lock.error()));
  auto all = load();
  if (!all) return std::unexpected(all.error());
  for (const auto& p : *all) {
    if (p.params.name == params.name) {
      return std::unexpected("New-NetQosPolicy : The policy '" + params.name + "' already exists.");
    }
  }
  // Recorded first: a rule is never in force that the store does not know.
  Policy policy{params, interface_for(params)};
  all->push_back(policy);
  if (auto saved = save(*all); !saved) return saved;
  if (!policy.interface.empty()) {
    if (auto r = enforce(policy.interface, params); !r) {
      // If tc fails, the new entry is dropped and the list saved again, with that save's result
      // ignored; enforce has already cleared the interface.
      all->pop_back();
      (void)save(*all);
      return std::unexpected("New-NetQosPolicy : " + r.error());
    }
  }
  return {};
}

std::expected<void, std::string> update(const standins::QosParameters& params) {
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(platform::errno_message(lock.error()));
  auto all = load();
  if (!all) return std::unexpected(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const Policy& p) { return p.params.name == params.name; });
  if (it == all->end()) {
    return std::unexpected(
        "Set-NetQosPolicy : No MSFT_NetQosPolicySettingData objects found with property 'Name' "
        "equal to '" +
        params.name + "'.  Verify the value of the property and retry.");
  }
  // The interface is looked up again because the new prefix may be held by a different interface.
  const std::string target = interface_for(params);
  const std::string previous = std::exchange(it->interface, target);
  it->params = params;
  // Recorded first, as in create().
  if (auto saved = save(*all); !saved) return saved;
  // The old interface is cleared only when the interface changes, since on the same interface
  // enforce replaces the rule; the stored record is not rolled back if enforce fails.
  if (!previous.empty() && previous != target) (void)run_tc(clear_command(previous));
  if (!target.empty()) {
    if (auto r = enforce(target, params); !r) return std::unexpected("Set-NetQosPolicy : " + r.error());
  }
  return {};
}

std::expected<void, std::string> remove(const std::string& name) {
  StateLock lock;
  if (lock.error() != 0) return std::unexpected(platform::errno_message(lock.error()));
  auto all = load();
  if (!all) return std::unexpected(all.error());
  auto it = std::find_if(all->begin(), all->end(), [&](const Policy& p) { return p.params.name == name; });
  if (it == all->end()) {
    return std::unexpected(
        "Remove-NetQosPolicy : No MSFT_NetQosPolicySettingData objects found with property "
        "'Name' equal to '" +
        name + "'.  Verify the value of the property and retry.");
  }
  // An interface that has gone took its rule with it.
  if (!it->interface.empty()) (void)run_tc(clear_command(it->interface));
  // The entry is removed even when the clear failed, because tc's result is ignored.
  all->erase(it);
  return save(*all);
}

// Only when the list loads can a present device be judged to have no policy, hence the early
// returns.
void remove_unrecorded_rules() {
  StateLock lock;
  if (lock.error() != 0) return;
  auto all = load();
  if (!all) return;  // without the store no rule is known to be unrecorded
  for (const auto& device : devices::installed()) {
    const std::string& interface = device.device.host_interface;
    // Devices that are not present have no interface to inspect.
    if (!devices::present(device.device)) continue;
    // An interface named by any stored policy is left untouched, even if its rule differs from
    // that policy.
    if (std::any_of(all->begin(), all->end(), [&](const Policy& p) { return p.interface == interface; })) continue;
    // Only an HTB root with handle 1: is cleared, so root disciplines made in any other way stay
    // in place.
    if (has_policy_discipline(interface)) (void)run_tc(clear_command(interface));
  }
}

}  // namespace platform::host::qos
