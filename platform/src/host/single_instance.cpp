// Named mutexes and message windows of one user, in a directory only that
// user can write to. A mutex is a lock file held with flock (released when
// its owner ends, as an abandoned Windows mutex is); a window is a listening
// Unix socket named after its class and title plus a random part, served by
// a thread that runs the window procedure one message at a time.

#include "platform/single_instance.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "event_state.hpp"
#include "host_root.hpp"
#include "platform/io_error.hpp"
#include "platform/random.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error_codes.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = base::UniqueFd;

// Names are capped after conversion to UTF-8. Two 32-byte names, two '+', a 12-character suffix
// and ".sock" come to 83 bytes. With the "/proc/self/fd/<n>/" prefix added, that still fits
// sockaddr_un's path for descriptor numbers of a few digits; socket_address refuses anything
// longer.
constexpr std::size_t kMaxNameLength = 32;
// Upper bound on a WM_COPYDATA payload. The sender checks it before building a packet, and the
// receiver checks it before allocating a buffer from the header's size.
constexpr std::uint32_t kMaxCopyData = 1 << 20;
// Every header must start with this word; serve_connection drops any connection whose first word
// differs.
constexpr std::uint32_t kMagic = 0x51534D31;  // "QSM1"
// How long the window's thread waits for a sender to deliver its message.
constexpr int kReceiveLimitMs = 5000;

// Reads errno at the moment of the call, so it must run before any other call that could overwrite
// errno, such as the cleanup unlinkat in CreateWindowExW.
std::int32_t last_error_code() { return win32_from_errno(errno); }

// Converts to UTF-8 and accepts only letters, digits, '.', '_' and '-'. A name can therefore never
// contain '/' (it cannot leave the directory) or '+' (window_prefix's separator). A leading dot is
// refused, which rules out "." and "..". Example: "my.app" passes; "my app" and "" fail with
// ERROR_INVALID_NAME.
std::expected<std::string, IoError> object_name(std::u16string_view wide) {
  auto name = from_utf16(wide);
  if (!name || name->empty() || name->size() > kMaxNameLength || name->front() == '.') {
    return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  }
  for (char c : *name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
  }
  return *name;
}

// A directory of this user's that nobody else may write to: anyone who can
// write there could put their own socket or lock in place of ours.
bool is_private_directory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Example: a directory owned by us with mode 0755 passes; 0775 or another owner fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::int32_t refusal_code(int err) {
  // A link or something that is not a directory where our directory should be.
  return err == ELOOP || err == ENOTDIR ? ERROR_ACCESS_DENIED : win32_from_errno(err);
}

// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache), made when
// missing. Unlike a name in the shared temporary folder, nobody else can
// take it first.
std::expected<Fd, IoError> open_cache_directory() {
  std::string cache;
  // A relative XDG_CACHE_HOME is ignored, not refused; HOME is then used instead, and then the
  // password database.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    std::string home;
    if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
      home = h;
    } else {
      std::vector<char> buffer(16384);
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
          found->pw_dir != nullptr && found->pw_dir[0] == '/')
        home = found->pw_dir;
    }
    // No absolute home from HOME or the password entry leaves `home` empty, which ends here.
    if (home.empty()) return std::unexpected(IoError::from_os(ERROR_PATH_NOT_FOUND));
    cache = home + "/.cache";
  }
  // An existing folder is accepted as it is; the ownership and mode check is applied to our
  // subdirectory by open_object_directory.
  if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(IoError::from_os(last_error_code()));
  Fd dir(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::from_os(last_error_code()));
  return dir;
}

// $XDG_RUNTIME_DIR/quarro-lan-host, or <cache folder>/quarro-lan-host; the
// runtime directory may not be a link, ours never.
std::expected<Fd, IoError> open_object_directory() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  Fd base;
  // An unset or empty XDG_RUNTIME_DIR falls back to the cache folder. A relative one is refused
  // outright.
  if (runtime_dir != nullptr && *runtime_dir != '\0') {
    if (runtime_dir[0] != '/') return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
    // O_NOFOLLOW makes a link in place of the directory fail with ELOOP, which refusal_code turns
    // into ERROR_ACCESS_DENIED.
    base = Fd(::open(runtime_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!base) return std::unexpected(IoError::from_os(refusal_code(errno)));
    if (!is_private_directory(base.get())) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  } else {
    auto cache = open_cache_directory();
    if (!cache) return std::unexpected(cache.error());
    base = std::move(*cache);
  }
  const char* sub = "quarro-lan-host";
  // EEXIST is accepted: the subdirectory may be left from an earlier run. The open and privacy
  // check that follow decide whether it is usable.
  if (::mkdirat(base.get(), sub, 0700) != 0 && errno != EEXIST)
    return std::unexpected(IoError::from_os(last_error_code()));
  Fd dir(::openat(base.get(), sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(IoError::from_os(refusal_code(errno)));
  if (!is_private_directory(dir.get())) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  return dir;
}

// A socket address inside the directory open as `dir_fd`, reached through
// the descriptor so that the directory's path is not looked up again.
std::optional<sockaddr_un> socket_address(int dir_fd, const std::string& file) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = fmt::format("/proc/self/fd/{}/{}", dir_fd, file);
  // The address was zero-filled, so a path shorter than sun_path keeps its terminating NUL. A path
  // that would fill the whole field yields nullopt.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

const sockaddr* as_sockaddr(const sockaddr_un& addr) { return reinterpret_cast<const sockaddr*>(&addr); }

// Because validated names cannot contain '+', the prefix "a+b+" matches only windows with class
// "a" and title "b".
std::string window_prefix(const std::string& class_name, const std::string& title) {
  return class_name + "+" + title + "+";
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // An expired deadline gives 0, so the next poll returns at once and the caller reports a
  // timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Moves all of `data` with poll-bounded waits; 0, ETIMEDOUT, or an errno.
int write_all(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a signal. MSG_DONTWAIT keeps each
    // send non-blocking even on the blocking socket from accept4, so only poll waits.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errno;
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, remaining_ms(deadline));
    if (r == 0) return ETIMEDOUT;
    // A poll interrupted by a signal loops back, and the remaining time is recomputed from the
    // same deadline.
    if (r < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// 0, ETIMEDOUT, ECONNRESET for an end before all bytes came, or an errno.
int read_all(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // A zero-byte recv means the peer closed; this is how a probe from FindWindowW ends a
    // connection before any header arrives.
    if (n == 0) return ECONNRESET;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, remaining_ms(deadline));
    if (r == 0) return ETIMEDOUT;
    if (r < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// Sent and read as raw bytes. The fields are naturally aligned and total 32 bytes without padding,
// and both ends run on the same machine, so the layout matches.
struct MessageHeader {
  std::uint32_t magic;
  std::uint32_t msg;
  std::uint64_t wparam;
  std::uint64_t value;  // dwData for WM_COPYDATA, else lparam
  std::uint32_t size;   // cbData for WM_COPYDATA, else 0
  std::uint32_t reserved;
};

}  // namespace

namespace detail {

// The hold on the lock lasts as long as this descriptor stays open.
struct MutexState {
  Fd lock;
};

void close_state(MutexState* state) noexcept { delete state; }

struct WindowState {
  // True for windows made by this process's CreateWindowExW. Windows found by FindWindowW in
  // another process only fill `dir` and `file`.
  bool local = false;
  Fd dir;  // the object directory the socket lives in
  std::string file;
  // A window of this process:
  std::u16string class_name;
  WNDPROC proc = nullptr;
  // Atomic because the window's thread may run the procedure while another thread gets or sets
  // this value.
  std::atomic<LONG_PTR> userdata{0};
  Fd listener;
  Fd stop;  // eventfd: the thread ends when it is signalled
  std::thread thread;
  // Set once by DestroyWindow. Every entry point checks it, since the state itself is never freed.
  std::atomic<bool> destroyed{false};
};

}  // namespace detail

namespace {

// Window states are never freed, so a handle stays safe to pass after its
// window has gone; calls on it then fail with ERROR_INVALID_WINDOW_HANDLE.
struct Registry {
  // Guards every container below; window fields are read outside it only after known_window has
  // vouched for the pointer.
  std::mutex mutex;
  // std::less<> allows lookups by u16string_view without building a string.
  std::map<std::u16string, WNDPROC, std::less<>> classes;
  // Live windows per class; UnregisterClassW refuses while the count is above zero.
  std::map<std::u16string, int, std::less<>> windows_of_class;
  std::set<const detail::WindowState*> known;
  // The directory's device and inode stand in for its path, so different descriptors of the same
  // directory give the same key. Repeated FindWindowW calls thus return one handle, and this
  // process's own windows are recognised.
  std::map<std::string, detail::WindowState*> by_file;  // "<dev>:<ino>/<file>"
  std::vector<std::unique_ptr<detail::WindowState>> states;
};

Registry& registry() {
  // Allocated once and never deleted, so it needs no destruction at exit, when window threads may
  // still be running.
  static auto* r = new Registry;
  return *r;
}

std::string file_key(int dir_fd, const std::string& file) {
  struct stat st {};
  ::fstat(dir_fd, &st);
  return fmt::format("{}:{}/{}", st.st_dev, st.st_ino, file);
}

detail::WindowState* known_window(HWND hwnd) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Handles are the state pointers themselves; only pointers recorded in `known` pass.
  return reg.known.contains(hwnd) ? hwnd : nullptr;
}

// Serves one connection: a probe (closed without a message) or one message,
// answered with the procedure's result.
void serve_connection(detail::WindowState* window, int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // Only peers running as our effective user are served; others are closed without an answer,
  // which the sender sees as ECONNRESET.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return;
  // One deadline covers the header, the payload and the answer, so a slow sender can hold the
  // window's thread for at most about five seconds.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kReceiveLimitMs);
  MessageHeader header{};
  if (read_all(fd, reinterpret_cast<std::uint8_t*>(&header), sizeof header, deadline) != 0) return;
  // Rejects a wrong magic, a payload over the limit, or a payload on any message other than
  // WM_COPYDATA.
  if (header.magic != kMagic || header.size > kMaxCopyData || (header.msg != WM_COPYDATA && header.size != 0)) return;
  std::vector<std::uint8_t> data(header.size);
  // With a size of 0 this returns at once without touching the buffer.
  if (read_all(fd, data.data(), data.size(), deadline) != 0) return;
  LRESULT result = 0;
  if (header.msg == WM_COPYDATA) {
    // The structure points into `data`, which lives only until this function returns; the
    // procedure must copy anything it keeps.
    COPYDATASTRUCT cds{static_cast<std::uintptr_t>(header.value), header.size, data.data()};
    result = window->proc(window, WM_COPYDATA, static_cast<WPARAM>(header.wparam), reinterpret_cast<LPARAM>(&cds));
  } else {
    result = window->proc(window, header.msg, static_cast<WPARAM>(header.wparam), static_cast<LPARAM>(header.value));
  }
  // Widened to a fixed 8 bytes on the wire whatever LRESULT's size is.
  auto answer = static_cast<std::int64_t>(result);
  (void)write_all(fd, reinterpret_cast<const std::uint8_t*>(&answer), sizeof answer, deadline);
}

void serve_window(detail::WindowState* window) {
  pthread_setname_np(pthread_self(), "message window");
  for (;;) {
    // Connections are handled one at a time on this thread, so the procedure never runs twice at
    // once.
    std::array<pollfd, 2> fds{{{window->listener.get(), POLLIN, 0}, {window->stop.get(), POLLIN, 0}}};
    // Any poll error other than EINTR ends the thread, after which the window answers nobody.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stop is checked before accepting, so connections still queued when DestroyWindow signals are
    // never served.
    if (fds[1].revents != 0) return;
    Fd conn(::accept4(window->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) serve_connection(window, conn.get());
  }
}

std::string random_suffix() {
  std::array<std::uint8_t, 6> bytes{};
  // Six random bytes give 12 hex characters. If both sources fail, a value from the process id and
  // a counter is used.
  if (!system_preferred_random(bytes) && !system_fallback_random(bytes)) {
    // Unique within the process is enough for a name: the bind fails on a clash.
    static std::atomic<std::uint64_t> counter{0};
    auto n = (static_cast<std::uint64_t>(::getpid()) << 20) + counter++;
    for (auto& b : bytes) {
      // Low byte first. Example: pid 1234 with counter 0 gives n = 0x4D200000, bytes 00 00 20 4D
      // 00 00, and the text "0000204d0000".
      b = static_cast<std::uint8_t>(n);
      n >>= 8;
    }
  }
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::expected<CreatedMutex, IoError> CreateMutexW(bool initial_owner, std::u16string_view name) {
  // Only the form that asks for ownership at creation is provided.
  if (!initial_owner) return std::unexpected(IoError::from_os(ERROR_NOT_SUPPORTED));
  auto object = object_name(name);
  if (!object) return std::unexpected(object.error());
  auto dir = open_object_directory();
  if (!dir) return std::unexpected(dir.error());
  auto file = *object + ".mutex";
  // O_CREAT without O_EXCL reuses a lock file left by an earlier holder; O_NOFOLLOW refuses a link
  // in its place.
  Fd lock(::openat(dir->get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(IoError::from_os(refusal_code(errno)));
  std::int32_t last_error = 0;
  if (int err = host::lock_file(lock.get(), false); err != 0) {
    // EWOULDBLOCK means another process holds the lock. A Mutex is still returned, as on Windows,
    // with ERROR_ALREADY_EXISTS in last_error, but it does not hold the lock. Callers must check
    // last_error.
    if (err != EWOULDBLOCK) return std::unexpected(IoError::from_os(win32_from_errno(err)));
    last_error = ERROR_ALREADY_EXISTS;
  }
  return CreatedMutex{Mutex(new detail::MutexState{std::move(lock)}), last_error};
}

std::expected<ATOM, IoError> RegisterClassW(const WNDCLASSW& window_class) {
  if (window_class.lpfnWndProc == nullptr) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  if (auto name = object_name(window_class.lpszClassName); !name) return std::unexpected(name.error());
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // try_emplace leaves an existing entry untouched, so registering a name twice fails.
  if (!reg.classes.try_emplace(std::u16string(window_class.lpszClassName), window_class.lpfnWndProc).second) {
    return std::unexpected(IoError::from_os(ERROR_CLASS_ALREADY_EXISTS));
  }
  // Atoms of registered classes lie in 0xC000..0xFFFF.
  return static_cast<ATOM>(0xC000 + reg.classes.size() % 0x4000);
}

std::expected<void, IoError> UnregisterClassW(std::u16string_view class_name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.classes.find(class_name);
  if (it == reg.classes.end()) return std::unexpected(IoError::from_os(ERROR_CLASS_DOES_NOT_EXIST));
  // The count is decremented only by DestroyWindow, so a class stays registered until all its
  // windows are destroyed.
  if (auto w = reg.windows_of_class.find(class_name); w != reg.windows_of_class.end() && w->second > 0) {
    return std::unexpected(IoError::from_os(ERROR_CLASS_HAS_WINDOWS));
  }
  reg.classes.erase(it);
  return {};
}

std::expected<HWND, IoError> CreateWindowExW(std::uint32_t ex_style, std::u16string_view class_name,
                                             std::u16string_view window_name, std::uint32_t style, int x, int y,
                                             int width, int height, void* param) {
  (void)ex_style, (void)style, (void)x, (void)y, (void)width, (void)height;
  // Both names must be valid object names; an empty title is therefore refused here and in
  // FindWindowW.
  auto cls = object_name(class_name);
  if (!cls) return std::unexpected(cls.error());
  auto title = object_name(window_name);
  if (!title) return std::unexpected(title.error());
  WNDPROC proc = nullptr;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.classes.find(class_name);
    // The class must have been registered by this process.
    if (it == reg.classes.end()) return std::unexpected(IoError::from_os(ERROR_CLASS_DOES_NOT_EXIST));
    proc = it->second;
  }
  auto dir = open_object_directory();
  if (!dir) return std::unexpected(dir.error());

  auto state = std::make_unique<detail::WindowState>();
  state->local = true;
  state->class_name = std::u16string(class_name);
  state->proc = proc;
  state->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return std::unexpected(IoError::from_os(last_error_code()));
  // Bound under a name FindWindowW ignores and renamed once listening, so
  // that no one takes a window in the making for a stale one.
  std::string pending;
  // Each attempt draws a new suffix. A clash with EADDRINUSE is retried up to four attempts in
  // all; any other bind error ends at once.
  for (int attempt = 0;; ++attempt) {
    auto base = window_prefix(*cls, *title) + random_suffix();
    pending = base + ".new";
    state->file = base + ".sock";
    auto addr = socket_address(dir->get(), pending);
    if (!addr) return std::unexpected(IoError::from_os(ERROR_INVALID_NAME));
    if (::bind(state->listener.get(), as_sockaddr(*addr), sizeof *addr) == 0) break;
    if (errno != EADDRINUSE || attempt == 3) return std::unexpected(IoError::from_os(last_error_code()));
  }
  // The rename runs only after listen succeeds, so a ".sock" name always belongs to a listening
  // socket. Either failure removes the ".new" file.
  if (::listen(state->listener.get(), 16) != 0 ||
      ::renameat(dir->get(), pending.c_str(), dir->get(), state->file.c_str()) != 0) {
    auto code = last_error_code();
    ::unlinkat(dir->get(), pending.c_str(), 0);
    return std::unexpected(IoError::from_os(code));
  }
  // Non-blocking, so signalling it from DestroyWindow never waits.
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stop) {
    auto code = last_error_code();
    ::unlinkat(dir->get(), state->file.c_str(), 0);
    return std::unexpected(IoError::from_os(code));
  }
  state->dir = std::move(*dir);

  // The handle is the state's address; the registry owns the state from here on.
  HWND hwnd = state.get();
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.known.insert(hwnd);
    // The window is known before WM_CREATE, so the procedure can already call SetWindowLongPtrW
    // with this handle there.
    ++reg.windows_of_class[hwnd->class_name];
    reg.states.push_back(std::move(state));
  }
  CREATESTRUCTW create{param, window_name, class_name};
  // Runs on the creating thread, and its result is ignored. Senders that connect now wait in the
  // backlog until the thread starts.
  proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create));
  hwnd->thread = std::thread(serve_window, hwnd);
  // Found by this process's FindWindowW only once its thread is known.
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The key is computed from the directory kept in the state, and DestroyWindow recomputes it from
  // the same descriptor.
  reg.by_file[file_key(hwnd->dir.get(), hwnd->file)] = hwnd;
  return hwnd;
}

std::expected<void, IoError> DestroyWindow(HWND hwnd) {
  auto* window = known_window(hwnd);
  if (window == nullptr || window->destroyed.load())
    return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  // Windows found in another process cannot be destroyed from here. The window's own thread cannot
  // destroy it either, since it would have to join itself.
  if (!window->local || std::this_thread::get_id() == window->thread.get_id()) {
    return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  }
  // Of two racing callers, only the one that flips the flag goes on.
  if (window->destroyed.exchange(true)) return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  (void)host::signal_event_fd(window->stop.get());
  // Waits for any message being processed to finish before the socket is removed.
  window->thread.join();
  ::unlinkat(window->dir.get(), window->file.c_str(), 0);
  window->listener.reset();
  window->stop.reset();
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.by_file.erase(file_key(window->dir.get(), window->file));
  --reg.windows_of_class[window->class_name];
  return {};
}

std::expected<LONG_PTR, IoError> SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  auto* window = known_window(hwnd);
  if (window == nullptr || window->destroyed.load())
    return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  // Only the user-data slot exists. The old value is returned, as SetWindowLongPtrW does on
  // Windows.
  if (index != GWLP_USERDATA) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  if (!window->local) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  return window->userdata.exchange(value);
}

std::expected<LONG_PTR, IoError> GetWindowLongPtrW(HWND hwnd, int index) {
  auto* window = known_window(hwnd);
  if (window == nullptr || window->destroyed.load())
    return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  if (index != GWLP_USERDATA) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
  if (!window->local) return std::unexpected(IoError::from_os(ERROR_ACCESS_DENIED));
  return window->userdata.load();
}

std::expected<HWND, IoError> FindWindowW(std::u16string_view class_name, std::u16string_view window_name) {
  auto cls = object_name(class_name);
  if (!cls) return std::unexpected(cls.error());
  auto title = object_name(window_name);
  if (!title) return std::unexpected(title.error());
  auto dir = open_object_directory();
  if (!dir) return std::unexpected(dir.error());

  const auto prefix = window_prefix(*cls, *title);
  std::vector<std::string> candidates;
  {
    // fdopendir takes ownership of the descriptor it gets, so a duplicate is passed, keeping `dir`
    // open. A failed dup makes fdopendir fail here.
    DIR* listing = ::fdopendir(::dup(dir->get()));
    if (listing == nullptr) return std::unexpected(IoError::from_os(last_error_code()));
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view name(entry->d_name);
      // ".new" names of windows still being created are skipped.
      if (name.starts_with(prefix) && name.ends_with(".sock")) candidates.emplace_back(name);
    }
    ::closedir(listing);
  }
  // Sorting gives a fixed order when several windows match: the smallest suffix wins.
  std::sort(candidates.begin(), candidates.end());

  for (const auto& file : candidates) {
    auto key = file_key(dir->get(), file);
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      // Windows of this process, and windows found before, are returned without probing.
      if (auto it = reg.by_file.find(key); it != reg.by_file.end() && !it->second->destroyed.load()) {
        return it->second;
      }
    }
    auto addr = socket_address(dir->get(), file);
    if (!addr) continue;
    // Non-blocking, so a full backlog gives EAGAIN instead of a wait; that still shows someone
    // listens.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return std::unexpected(IoError::from_os(last_error_code()));
    // A successful connect is closed at once without sending, which the window's thread treats as
    // a probe.
    if (::connect(probe.get(), as_sockaddr(*addr), sizeof *addr) != 0 && errno != EAGAIN) {
      // Nobody listens: the window's process ended without destroying it.
      if (errno == ECONNREFUSED) ::unlinkat(dir->get(), file.c_str(), 0);
      continue;
    }
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The lock was released after the check above, so another thread may have recorded this file
    // meanwhile; operator[] either finds that entry or inserts a null slot to fill.
    auto& slot = reg.by_file[key];
    if (slot == nullptr) {
      auto state = std::make_unique<detail::WindowState>();
      // The remote state keeps its own duplicate, since `dir` closes when this function returns.
      state->dir = Fd(::dup(dir->get()));
      state->file = file;
      slot = state.get();
      reg.known.insert(slot);
      reg.states.push_back(std::move(state));
    }
    return slot;
  }
  // Finding nothing is a success carrying a null handle, not an error.
  return nullptr;
}

std::expected<LRESULT, IoError> SendMessageTimeoutW(HWND hwnd, std::uint32_t msg, WPARAM wparam, LPARAM lparam,
                                                    std::uint32_t timeout_ms) {
  auto* window = known_window(hwnd);
  if (window == nullptr || window->destroyed.load())
    return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  // A window's own thread is busy running its procedure: call it directly.
  if (window->local && std::this_thread::get_id() == window->thread.get_id()) {
    // The window's thread serves one connection at a time, so a message sent through the socket
    // from inside its own procedure would wait until the timeout.
    return window->proc(window, msg, wparam, lparam);
  }

  // By default lparam travels as a plain number; pointers in it mean nothing to the other process.
  MessageHeader header{kMagic, msg, wparam, static_cast<std::uint64_t>(lparam), 0, 0};
  std::vector<std::uint8_t> packet(sizeof header);
  // For WM_COPYDATA, lparam must point to a COPYDATASTRUCT whose bytes are appended after the
  // header, with dwData carried in `value`.
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (cds == nullptr || cds->cbData > kMaxCopyData || (cds->cbData > 0 && cds->lpData == nullptr)) {
      return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
    }
    header.value = cds->dwData;
    header.size = cds->cbData;
    const auto* bytes = static_cast<const std::uint8_t*>(cds->lpData);
    packet.insert(packet.end(), bytes, bytes + cds->cbData);
  }
  // The header is copied in last because the WM_COPYDATA branch changes `value` and `size`.
  std::memcpy(packet.data(), &header, sizeof header);

  // One deadline covers the connect wait, the send and the answer. Example: timeout_ms 0 gives a
  // poll of 0 ms at each wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto addr = socket_address(window->dir.get(), window->file);
  if (!addr) return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return std::unexpected(IoError::from_os(last_error_code()));
  if (::connect(sock.get(), as_sockaddr(*addr), sizeof *addr) != 0) {
    // Refused or missing means the window was destroyed or its process ended.
    if (errno == ECONNREFUSED || errno == ENOENT) return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
    // EAGAIN on a Unix stream socket means the listener's backlog is full.
    if (errno != EAGAIN) return std::unexpected(IoError::from_os(last_error_code()));
    // The window's backlog is full: wait for it to take us.
    pollfd pfd{sock.get(), POLLOUT, 0};
    if (::poll(&pfd, 1, remaining_ms(deadline)) == 0) return std::unexpected(IoError::from_os(ERROR_TIMEOUT));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    // A connect that finished with an error is taken as a window that has gone.
    if (err != 0) return std::unexpected(IoError::from_os(ERROR_INVALID_WINDOW_HANDLE));
  }
  // EPIPE or ECONNRESET while sending means the window closed the connection.
  if (int err = write_all(sock.get(), packet.data(), packet.size(), deadline); err != 0) {
    if (err == ETIMEDOUT) return std::unexpected(IoError::from_os(ERROR_TIMEOUT));
    return std::unexpected(
        IoError::from_os(err == EPIPE || err == ECONNRESET ? ERROR_INVALID_WINDOW_HANDLE : win32_from_errno(err)));
  }
  std::int64_t answer = 0;
  if (int err = read_all(sock.get(), reinterpret_cast<std::uint8_t*>(&answer), sizeof answer, deadline); err != 0) {
    if (err == ETIMEDOUT) return std::unexpected(IoError::from_os(ERROR_TIMEOUT));
    // The window went away or refused the message.
    return std::unexpected(IoError::from_os(err == ECONNRESET ? ERROR_INVALID_WINDOW_HANDLE : win32_from_errno(err)));
  }
  // Narrowed back from the fixed 8-byte wire value.
  return static_cast<LRESULT>(answer);
}

}  // namespace platform
