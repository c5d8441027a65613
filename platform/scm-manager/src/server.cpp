/*
 * Listens on a local seqpacket socket and answers service-manager requests on one thread per
 * accepted connection. run accepts a connection, takes the peer's uid, gid and groups from the
 * kernel, applies per-user connection limits, and hands the connection to serve. serve reads one
 * request record at a time, works out the Caller, and passes the record to answer, which decodes
 * the operation and calls the matching Services method. Each connection keeps its own table of
 * numbered handles. A stop signal or an elevated Shutdown ends run, which stops the services
 * before answering the Shutdown callers.
 */
#include "server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "platform/io_error.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform::scm::manager {

namespace wire = host::wire;
using host::Fd;
using wire::Clock;
using wire::Op;

namespace {

// A user cannot take more than this from the manager; root is never limited.
constexpr std::size_t kConnectionsPerUser = 64;
// The limit for all non-root users together.
constexpr std::size_t kUserConnections = 1024;
// The number of open handles one connection may hold at once; further opens are answered with
// ERROR_NOT_ENOUGH_MEMORY.
constexpr std::size_t kHandlesPerConnection = 4096;
// A caller that does not take its answer within this loses its connection.
constexpr std::chrono::seconds kAnswerLimit{5};

// Who is at the other end: the peer's credentials and groups as the system
// recorded them when it connected.
std::optional<files::FileIdentity> peer_identity(int connection, const ucred& cred) {
  // The groups start empty and are filled from SO_PEERGROUPS below.
  files::FileIdentity peer{cred.uid, cred.gid, {}};
  std::vector<gid_t> groups(64);
  for (;;) {
    auto size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      peer.groups = std::move(groups);
      return peer;
    }
    // On ERANGE the kernel reports the size it needs, so the buffer grows to that size and the
    // call is retried; for example, a peer in 70 groups turns 64 slots into 70. Any other failure,
    // or a size that would not grow the buffer, gives up, and run drops the connection.
    if (errno != ERANGE || size / sizeof(gid_t) <= groups.size()) return std::nullopt;
    groups.resize(size / sizeof(gid_t));
  }
}

// A reply made only of the 32-bit code; code 0 means success with no further fields.
std::string error_answer(Code code) { return wire::Writer().u32(static_cast<std::uint32_t>(code)).data(); }

template <typename T>
std::string answer_of(const Result<T>& result, const std::function<void(wire::Writer&)>& fields) {
  // On failure no fields follow the code. The fields callback therefore runs only on success and
  // may dereference the result.
  if (!result) return error_answer(result.error());
  wire::Writer w;
  w.u32(0);
  fields(w);
  return w.data();
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::string> Server::bind(const Dir& scm, Services& services) {
  // A socket file left by an earlier run would make bind fail; a missing one is not an error.
  if (int err = scm.remove(wire::kSocketName); err != 0)
    return std::unexpected(fmt::format("cannot remove the old socket: {}", platform::errno_message(err)));
  Fd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(fmt::format("cannot create the socket: {}", platform::errno_message(errno)));
  // Bound through the folder's descriptor, so the socket lands in the folder
  // that was checked; its mode lets every local user connect.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The /proc/self/fd path resolves through the held descriptor, so the socket is made in that
  // folder even if its path now leads elsewhere.
  std::string path = fmt::format("/proc/self/fd/{}/{}", scm.fd(), wire::kSocketName);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  // A socket file gets mode 0777 less the umask, so 0111 gives 0666. The umask is process-wide, so
  // it is restored right after bind, and errno is saved before that.
  mode_t old = ::umask(0111);
  int rc = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  ::umask(old);
  if (rc != 0)
    return std::unexpected(
        fmt::format("cannot bind {}: {}", (scm.path() / wire::kSocketName).string(), platform::errno_message(err)));
  if (::listen(listener.get(), SOMAXCONN) != 0)
    return std::unexpected(fmt::format("cannot listen: {}", platform::errno_message(errno)));
  // The wake pipe lets a serving thread end run's poll: serve writes one byte to it after a
  // Shutdown request.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", platform::errno_message(errno)));
  std::unique_ptr<Server> s(new Server(scm, services, std::move(listener), Fd(wake[0])));
  s->wake_write_.reset(wake[1]);
  return s;
}

Server::Server(const Dir& scm, Services& services, Fd listener, Fd wake)
    : scm_(scm), services_(services), listener_(std::move(listener)), wake_read_(std::move(wake)) {}

void Server::run(const std::function<void()>& release) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // signalfd only receives these signals if they are blocked, which the caller of run must
  // arrange.
  Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
  for (;;) {
    pollfd fds[3] = {{listener_.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop signal or a wake byte ends the loop; neither is read, because the loop never returns
    // to poll.
    if (fds[1].revents != 0 || fds[2].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The uid used for the limits and for identity comes from the kernel's record of the peer, not
    // from any request.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
    auto peer = peer_identity(conn.get(), cred);
    if (!peer) continue;
    {
      std::lock_guard lock(mutex_);
      // Only non-root peers are counted. For example, a user's 65th open connection, or any new
      // one once 1024 non-root connections are open, is closed at once as conn goes out of scope.
      if (cred.uid != 0) {
        // A user past the limit is turned away; the others are not.
        if (connections_[cred.uid] >= kConnectionsPerUser || total_ >= kUserConnections) continue;
        ++connections_[cred.uid];
        ++total_;
      }
    }
    try {
      // The detached thread takes the socket and the identity by value, and serve gives the counts
      // back when it ends.
      std::thread([this, c = std::move(conn), p = std::move(*peer)]() mutable {
        serve(std::move(c), std::move(p));
      }).detach();
    } catch (const std::system_error&) {
      // If no thread can be started, the counts taken above are given back and the connection
      // closes with the lambda.
      std::lock_guard lock(mutex_);
      if (cred.uid != 0) {
        --connections_[cred.uid];
        --total_;
      }
    }
  }
  // Closing the listener and removing the socket first keeps new callers out while the services
  // stop.
  listener_.reset();
  (void)scm_.remove(wire::kSocketName);
  services_.shutdown();
  // release runs before the Shutdown callers are answered. Their success reply therefore means the
  // services are stopped, the socket is gone and release has returned.
  release();
  std::vector<Fd> callers;
  {
    std::lock_guard lock(mutex_);
    callers = std::move(shutdown_callers_);
  }
  // Each waiting Shutdown caller now gets code 0; a failed send is ignored.
  for (auto& c : callers) (void)wire::send_record(c.get(), error_answer(0), Clock::now() + kAnswerLimit);
}

void Server::serve(Fd connection, files::FileIdentity peer) {
  const uid_t uid = peer.user;
  // Handles live only in this connection's table; their numbers start at 1 and only go up.
  std::map<std::uint32_t, Handle> handles;
  std::uint32_t next_handle = 1;
  for (;;) {
    // Waiting here holds up no one: each caller has its own thread.
    auto request = wire::recv_record(connection.get(), std::nullopt);
    // An oversized record is still answered, with ERROR_INVALID_PARAMETER, and the connection
    // stays. Any other receive error, including the peer closing, ends the connection.
    if (!request && request.error() != EMSGSIZE) break;
    wire::Reader head(request ? std::string_view(*request) : std::string_view());
    (void)head.u32();
    // The first word, the operation, is skipped here; of the flags word, only the restricted bit
    // is used.
    bool restricted = (head.u32() & wire::kRestricted) != 0;
    // The Caller is worked out again for each request from the peer's uid, the restricted flag and
    // services_.humans().
    Caller caller = identify(uid, restricted, services_.humans());
    bool shutdown = false;
    std::string reply = request ? answer(*request, caller, peer, handles, next_handle, &shutdown)
                                : error_answer(ERROR_INVALID_PARAMETER);
    // A Shutdown caller gets no reply here. Its connection is parked in shutdown_callers_ for run
    // to answer once the services stop, and this thread ends without closing it.
    if (shutdown) {
      std::lock_guard lock(mutex_);
      shutdown_callers_.push_back(std::move(connection));
      char c = 1;
      (void)!::write(wake_write_.get(), &c, 1);
      break;
    }
    // A caller that does not take its reply within kAnswerLimit loses the connection.
    if (wire::send_record(connection.get(), reply, Clock::now() + kAnswerLimit) != 0) break;
  }
  std::lock_guard lock(mutex_);
  // run counted only non-root connections, so only those are given back.
  if (uid != 0) {
    --connections_[uid];
    --total_;
  }
}

std::string Server::answer(std::string_view request, const Caller& caller, const files::FileIdentity& peer,
                           std::map<std::uint32_t, Handle>& handles, std::uint32_t& next_handle, bool* shutdown) {
  wire::Reader r(request);
  // The operation is taken as sent; an unknown value ends in the default branches below.
  auto op = static_cast<Op>(r.u32());
  (void)r.u32();  // flags, read by the caller of this
  // A record too short for both header words is refused before anything else.
  if (r.failed()) return error_answer(ERROR_INVALID_PARAMETER);

  auto keep = [&](const Result<Handle>& h) -> std::string {
    if (!h) return error_answer(h.error());
    // The table is checked after the open has succeeded; the new handle is then dropped and the
    // caller gets ERROR_NOT_ENOUGH_MEMORY.
    if (handles.size() >= kHandlesPerConnection) return error_answer(ERROR_NOT_ENOUGH_MEMORY);
    std::uint32_t n = next_handle++;
    handles[n] = *h;
    // The success reply is code 0 followed by the new handle number.
    return wire::Writer().u32(0).u32(n).data();
  };
  // Every other operation names an object first.
  const Handle* target = nullptr;
  std::uint32_t number = 0;
  // OpenManager and Shutdown carry no handle. Every other operation, known or not, reads a handle
  // number here, and a number not in the table leaves target null.
  if (op != Op::OpenManager && op != Op::Shutdown) {
    number = r.u32();
    auto it = handles.find(number);
    if (it != handles.end()) target = &it->second;
  }
  auto complete = [&] { return r.complete(); };

  switch (op) {
    case Op::OpenManager: {
      auto access = r.u32();
      // Each case requires the record to end exactly after its fields; missing or extra bytes give
      // ERROR_INVALID_PARAMETER.
      if (!complete()) return error_answer(ERROR_INVALID_PARAMETER);
      return keep(services_.open_manager(caller, access));
    }
    case Op::Shutdown:
      if (!complete()) return error_answer(ERROR_INVALID_PARAMETER);
      // Only an elevated caller may stop the manager. The reply stays empty because serve does not
      // send it.
      if (!caller.elevated) return error_answer(ERROR_ACCESS_DENIED);
      *shutdown = true;
      return {};
    case Op::Close:
      if (!complete()) return error_answer(ERROR_INVALID_PARAMETER);
      if (target == nullptr) return error_answer(ERROR_INVALID_HANDLE);
      // Closing only forgets the number in this table; Services is not told.
      handles.erase(number);
      return error_answer(0);
    default: break;
  }
  // A record too short to hold the handle number is refused here.
  if (r.failed()) return error_answer(ERROR_INVALID_PARAMETER);
  // This check comes before the operation is matched, so an unknown operation with a number not in
  // the table is answered ERROR_INVALID_HANDLE, not ERROR_INVALID_FUNCTION.
  if (target == nullptr) return error_answer(ERROR_INVALID_HANDLE);
  const Handle h = *target;

  switch (op) {
    case Op::OpenService: {
      auto name = r.optional_text();
      auto access = r.u32();
      // break leads to the ERROR_INVALID_PARAMETER answer at the end.
      if (!complete()) break;
      return keep(services_.open_service(caller, h, name, access));
    }
    case Op::CreateService: {
      auto name = r.optional_text();
      auto access = r.u32();
      auto settings = r.settings();
      if (!complete()) break;
      // Creating relies on the rights held in the manager handle, so no Caller is passed.
      return keep(services_.create_service(h, name, access, settings));
    }
    case Op::ChangeConfig: {
      auto settings = r.settings();
      if (!complete()) break;
      return answer_of(services_.change_config(h, settings), [](wire::Writer&) {});
    }
    case Op::ChangeDescription: {
      auto text = r.optional_text();
      if (!complete()) break;
      return answer_of(services_.change_description(h, text), [](wire::Writer&) {});
    }
    case Op::QueryConfig: {
      if (!complete()) break;
      auto c = services_.query_config(h);
      return answer_of(c, [&](wire::Writer& w) {
        w.u32(c->service_type).u32(c->start_type).u32(c->error_control);
        w.text(c->binary_path_name).text(c->load_order_group).text(c->dependencies);
        w.text(c->service_start_name).text(c->display_name);
      });
    }
    case Op::QueryDescription: {
      if (!complete()) break;
      auto d = services_.query_description(h);
      return answer_of(d, [&](wire::Writer& w) { w.text(*d); });
    }
    case Op::DeleteService:
      if (!complete()) break;
      return answer_of(services_.delete_service(h), [](wire::Writer&) {});
    case Op::QueryStatus: {
      auto level = r.u32();
      if (!complete()) break;
      auto st = services_.query_status(h, level);
      return answer_of(st, [&](wire::Writer& w) { w.status(st->first).u32(st->second); });
    }
    case Op::Control: {
      auto control = r.u32();
      if (!complete()) break;
      auto st = services_.control(h, control);
      return answer_of(st, [&](wire::Writer& w) { w.status(*st); });
    }
    case Op::Start: {
      auto args = r.texts();
      if (!complete()) break;
      // The peer identity goes with the start so that start can pass it on to the launched
      // service.
      return answer_of(services_.start(h, args, peer), [](wire::Writer&) {});
    }
    case Op::QuerySecurity: {
      auto info = r.u32();
      if (!complete()) break;
      auto sd = services_.query_security(h, info);
      return answer_of(sd, [&](wire::Writer& w) { w.bytes(*sd); });
    }
    case Op::SetSecurity: {
      // Any nonzero word means a list is given. The bytes field is read either way, so the record
      // must carry it for complete() to pass.
      bool has_dacl = r.u32() != 0;
      auto dacl = r.bytes();
      if (!complete()) break;
      return answer_of(services_.set_security(h, has_dacl, dacl), [](wire::Writer&) {});
    }
    default: return error_answer(ERROR_INVALID_FUNCTION);
  }
  // Reached through break when a known operation's fields were incomplete or followed by extra
  // bytes.
  return error_answer(ERROR_INVALID_PARAMETER);
}

}  // namespace platform::scm::manager
