/*
 * Wraps libnl-route calls that list and change network links and addresses. Every public function
 * opens its own NETLINK_ROUTE socket through connect(), so calls share no state. Sockets, caches
 * and libnl objects are held in unique_ptrs whose deleters hand them back to libnl on every exit
 * path. Listing functions copy each cache entry into plain Link or Address values before the cache
 * is freed. Failures come back as libnl's negative error codes, which error_text turns into a
 * message.
 */
#include "netlink.hpp"

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace platform::host::nl {

namespace {

// These deleters let unique_ptr return libnl objects: sockets and caches are freed, while links
// and addresses are released with their put functions.
struct SockDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheDeleter {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
struct LinkDeleter {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct AddrDeleter {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct NlAddrDeleter {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;
using Cache = std::unique_ptr<nl_cache, CacheDeleter>;

std::expected<Sock, int> connect() {
  Sock sock(nl_socket_alloc());
  // A failed allocation is reported with libnl's out-of-memory code, negated like the codes libnl
  // returns, so callers see one kind of error.
  if (!sock) return std::unexpected(-NLE_NOMEM);
  if (int err = nl_connect(sock.get(), NETLINK_ROUTE); err < 0) return std::unexpected(err);
  return sock;
}

std::expected<Cache, int> link_cache(nl_sock* sock) {
  nl_cache* cache = nullptr;
  // AF_UNSPEC asks for links of every family; on failure cache stays null and nothing needs
  // freeing.
  if (int err = rtnl_link_alloc_cache(sock, AF_UNSPEC, &cache); err < 0) return std::unexpected(err);
  return Cache(cache);
}

std::unique_ptr<nl_addr, NlAddrDeleter> build_addr(const Address& a) {
  // Only AF_INET takes 4 bytes; any other family value takes all 16 bytes of Address::bytes.
  const unsigned len = a.family == AF_INET ? 4u : 16u;
  std::unique_ptr<nl_addr, NlAddrDeleter> addr(nl_addr_build(a.family, a.bytes.data(), len));
  // A null result is returned as is, and the caller reports it as out of memory.
  if (addr) nl_addr_set_prefixlen(addr.get(), static_cast<int>(a.prefix_length));
  return addr;
}

}  // namespace

std::string error_text(int nl_error) { return nl_geterror(nl_error); }

std::expected<std::vector<Link>, int> links() {
  auto sock = connect();
  if (!sock) return std::unexpected(sock.error());
  auto cache = link_cache(sock->get());
  if (!cache) return std::unexpected(cache.error());
  std::vector<Link> out;
  // The cache stays alive for the whole walk, and strings are copied into each Link because the
  // cache is freed when this function returns.
  for (nl_object* obj = nl_cache_get_first(cache->get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
    // The cache was filled by rtnl_link_alloc_cache, so each object in it is a link object.
    auto* link = reinterpret_cast<rtnl_link*>(obj);
    Link l;
    l.index = rtnl_link_get_ifindex(link);
    // A null getter result leaves the field empty; for example, a device with no ifalias keeps
    // alias as "".
    if (const char* n = rtnl_link_get_name(link)) l.name = n;
    if (const char* a = rtnl_link_get_ifalias(link)) l.alias = a;
    if (const char* k = rtnl_link_get_type(link)) l.kind = k;
    l.arptype = rtnl_link_get_arptype(link);
    l.flags = rtnl_link_get_flags(link);
    out.push_back(std::move(l));
  }
  return out;
}

std::expected<void, int> set_alias(int ifindex, const std::string& alias) {
  auto sock = connect();
  if (!sock) return std::unexpected(sock.error());
  rtnl_link* raw = nullptr;
  // The link's current kernel state is the base that rtnl_link_change compares the requested
  // change against.
  if (int err = rtnl_link_get_kernel(sock->get(), ifindex, nullptr, &raw); err < 0) {
    return std::unexpected(err);
  }
  std::unique_ptr<rtnl_link, LinkDeleter> orig(raw);
  // The change object carries only the alias, so only that attribute is requested.
  std::unique_ptr<rtnl_link, LinkDeleter> change(rtnl_link_alloc());
  if (!change) return std::unexpected(-NLE_NOMEM);
  rtnl_link_set_ifalias(change.get(), alias.c_str());
  if (int err = rtnl_link_change(sock->get(), orig.get(), change.get(), 0); err < 0) {
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, int> delete_link(int ifindex) {
  auto sock = connect();
  if (!sock) return std::unexpected(sock.error());
  // Deletion needs only the index, so a fresh link with just ifindex set names the device.
  std::unique_ptr<rtnl_link, LinkDeleter> link(rtnl_link_alloc());
  if (!link) return std::unexpected(-NLE_NOMEM);
  rtnl_link_set_ifindex(link.get(), ifindex);
  if (int err = rtnl_link_delete(sock->get(), link.get()); err < 0) return std::unexpected(err);
  return {};
}

std::expected<std::vector<Address>, int> addresses(int family) {
  auto sock = connect();
  if (!sock) return std::unexpected(sock.error());
  nl_cache* raw = nullptr;
  // The address cache holds every family; the loop below does the filtering.
  if (int err = rtnl_addr_alloc_cache(sock->get(), &raw); err < 0) return std::unexpected(err);
  Cache cache(raw);
  std::vector<Address> out;
  for (nl_object* obj = nl_cache_get_first(cache.get()); obj != nullptr; obj = nl_cache_get_next(obj)) {
    auto* addr = reinterpret_cast<rtnl_addr*>(obj);
    int fam = rtnl_addr_get_family(addr);
    // Only IPv4 and IPv6 entries are kept, whatever family was asked for; with AF_UNSPEC both
    // pass.
    if (fam != AF_INET && fam != AF_INET6) continue;
    if (family != AF_UNSPEC && fam != family) continue;
    nl_addr* local = rtnl_addr_get_local(addr);
    if (local == nullptr) continue;
    Address a;
    a.family = fam;
    a.ifindex = rtnl_addr_get_ifindex(addr);
    const unsigned len = nl_addr_get_len(local);
    // An entry whose length does not match its family is skipped, so the memcpy never overruns the
    // 16-byte array; an IPv4 entry must be exactly 4 bytes.
    if (len != (fam == AF_INET ? 4u : 16u)) continue;
    std::memcpy(a.bytes.data(), nl_addr_get_binary_addr(local), len);
    a.prefix_length = static_cast<unsigned>(rtnl_addr_get_prefixlen(addr));
    a.valid_lifetime = rtnl_addr_get_valid_lifetime(addr);
    a.preferred_lifetime = rtnl_addr_get_preferred_lifetime(addr);
    a.flags = rtnl_addr_get_flags(addr);
    out.push_back(a);
  }
  return out;
}

namespace {
// Shared by add_address and delete_address. It builds an rtnl_addr from the Address's index,
// family, local address and prefix length, then adds or deletes it.
std::expected<void, int> change_address(const Address& a, bool add) {
  auto sock = connect();
  if (!sock) return std::unexpected(sock.error());
  std::unique_ptr<rtnl_addr, AddrDeleter> addr(rtnl_addr_alloc());
  auto local = build_addr(a);
  // Both allocations are checked together, and either one missing is reported as out of memory;
  // whichever did succeed is freed by its owner.
  if (!addr || !local) return std::unexpected(-NLE_NOMEM);
  rtnl_addr_set_ifindex(addr.get(), a.ifindex);
  rtnl_addr_set_family(addr.get(), a.family);
  if (int err = rtnl_addr_set_local(addr.get(), local.get()); err < 0) return std::unexpected(err);
  rtnl_addr_set_prefixlen(addr.get(), static_cast<int>(a.prefix_length));
  // NLM_F_EXCL makes adding an address that already exists fail instead of replacing it; deletion
  // passes no flags.
  int err = add ? rtnl_addr_add(sock->get(), addr.get(), NLM_F_EXCL) : rtnl_addr_delete(sock->get(), addr.get(), 0);
  if (err < 0) return std::unexpected(err);
  return {};
}
}  // namespace

std::expected<void, int> delete_address(const Address& address) { return change_address(address, false); }

std::expected<void, int> add_address(const Address& address) { return change_address(address, true); }

}  // namespace platform::host::nl
