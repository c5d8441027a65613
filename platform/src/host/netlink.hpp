#pragma once
// rtnetlink (libnl-route-3) in the calling thread's network namespace:
// links, their aliases, and addresses. Errors are negative libnl codes.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace platform::host::nl {

struct Link {
  int index = 0;
  std::string name;
  std::string alias;  // ifalias, empty when unset
  std::string kind;   // "tun", "veth", ... ; empty for plain devices
  unsigned arptype = 0;
  unsigned flags = 0;
};

struct Address {
  int family = 0;  // AF_INET / AF_INET6
  int ifindex = 0;
  std::array<std::uint8_t, 16> bytes{};
  unsigned prefix_length = 0;
  std::uint32_t valid_lifetime = 0;
  std::uint32_t preferred_lifetime = 0;
  unsigned flags = 0;
};

std::expected<std::vector<Link>, int> links();
std::expected<void, int> set_alias(int ifindex, const std::string& alias);
std::expected<void, int> delete_link(int ifindex);
// family AF_INET, AF_INET6 or AF_UNSPEC (both).
std::expected<std::vector<Address>, int> addresses(int family);
std::expected<void, int> delete_address(const Address& address);
std::expected<void, int> add_address(const Address& address);

// The libnl error's text.
std::string error_text(int nl_error);

}  // namespace platform::host::nl
