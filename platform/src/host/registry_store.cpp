/*
 * Keeps registry keys as directories under the state root and each key's values in one text file
 * inside the key's directory, plus helpers that build and read typed value data. Names pass
 * through encode_component on the way to disk and decode_component on the way back, and key_dir
 * joins the encoded components under the hive. Reads parse the whole value file; set_value and
 * delete_value hold a StateLock across read, change and atomic rewrite. ChangeWatch runs one
 * inotify thread per watch that calls its callback once on the first change and is cancelled
 * through an eventfd when destroyed.
 */
#include "registry_store.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "host_root.hpp"
#include "platform/utf16.hpp"

namespace platform::host::reg {

namespace fs = std::filesystem;

namespace {

// Each key's values live in this file inside the key's directory; a dot is one of the characters
// encode_component escapes, so no subkey directory can take this name.
constexpr const char* kValuesFile = ".values";
// First line of every value file; parse rejects text that does not start with it, returning
// EBADMSG.
constexpr std::string_view kMagic = "quarro-registry-key 1\n";

// Folds ASCII letters only; bytes of multibyte UTF-8 pass unchanged, so non-ASCII letters keep
// their case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Folds to lower case and keeps letters, digits, "_-{} *" and bytes from 0x80 up; every other byte
// becomes "%" and two upper-case hex digits. "Foo.Bar/x" becomes "foo%2Ebar%2Fx", so no stored
// component can hold a slash or a dot.
std::string encode_component(std::string_view name) {
  std::string out;
  for (char c : name) {
    char l = lower(c);
    auto b = static_cast<unsigned char>(l);
    bool plain = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '-' || l == '{' || l == '}' ||
                 l == ' ' || l == '*' || b >= 0x80;
    if (plain) {
      out.push_back(l);
    } else {
      char buf[4];
      // Four bytes hold "%", the two digits and snprintf's terminating NUL.
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      out += buf;
    }
  }
  return out;
}

// Reverses the escapes; a "%" not followed by two hex digits is copied as is. Case folding is not
// undone, so a key created as "FOO" is read back as "foo".
std::string decode_component(std::string_view stored) {
  std::string out;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // i + 2 < size ensures both digits exist before they are read.
    if (stored[i] == '%' && i + 2 < stored.size()) {
      int hi = hex_digit(stored[i + 1]);
      int lo = hex_digit(stored[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(stored[i]);
  }
  return out;
}

// Splits on backslashes and fails on any empty component, so "", "\\a", "a\\\\b" and "a\\" are all
// refused. The loop runs once more with start equal to size after a trailing backslash, which is
// how that final empty component is caught.
bool valid_subkey(std::string_view subkey) {
  if (subkey.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= subkey.size()) {
    std::size_t end = subkey.find('\\', start);
    if (end == std::string_view::npos) end = subkey.size();
    if (end == start) return false;
    start = end + 1;
  }
  return true;
}

// Empty components are skipped, so "a\\\\b" maps to the same directory as "a\\b". "Software\\Foo"
// under "HKLM" becomes the state root's registry/hklm/software/foo.
fs::path key_dir(std::string_view hive, std::string_view subkey) {
  fs::path dir = state_root() / "registry" / encode_component(hive);
  std::size_t start = 0;
  while (start < subkey.size()) {
    std::size_t end = subkey.find('\\', start);
    if (end == std::string_view::npos) end = subkey.size();
    if (end > start) dir /= encode_component(subkey.substr(start, end - start));
    start = end + 1;
  }
  return dir;
}

bool key_exists(const fs::path& dir) {
  std::error_code ec;
  // An error while checking, such as denied permission, counts as the key not existing.
  return fs::is_directory(dir, ec);
}

int create_key(const fs::path& dir) { return make_dirs(dir); }

// Writes the magic line, then one line per value: the encoded name, the decimal type and the
// encoded data, separated by single spaces.
std::string serialize(const std::vector<Value>& values) {
  std::string out(kMagic);
  for (const auto& v : values) {
    out += hex_encode(v.name);
    out += ' ';
    out += std::to_string(v.type);
    out += ' ';
    out += hex_encode(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size()));
    out += '\n';
  }
  return out;
}

// Any malformed line fails the whole parse with EBADMSG, including a final line without its
// newline.
std::expected<std::vector<Value>, int> parse(std::string_view text) {
  if (!text.starts_with(kMagic)) return std::unexpected(EBADMSG);
  text.remove_prefix(kMagic.size());
  std::vector<Value> values;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::unexpected(EBADMSG);
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    std::size_t s1 = line.find(' ');
    // s2 stays npos when there is no first space, so the single check below covers both missing
    // separators.
    std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) return std::unexpected(EBADMSG);
    auto name = hex_decode(line.substr(0, s1));
    auto data = hex_decode(line.substr(s2 + 1));
    std::string_view type_text = line.substr(s1 + 1, s2 - s1 - 1);
    // At most ten digits keeps the accumulation well within 64 bits; the range check after the
    // loop rejects values above 32 bits, e.g. "4294967296".
    if (!name || !data || type_text.empty() || type_text.size() > 10) return std::unexpected(EBADMSG);
    std::uint64_t type = 0;
    for (char c : type_text) {
      if (c < '0' || c > '9') return std::unexpected(EBADMSG);
      type = type * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (type > 0xFFFFFFFFu) return std::unexpected(EBADMSG);
    Value v;
    v.name = std::move(*name);
    v.type = static_cast<std::uint32_t>(type);
    v.data.assign(data->begin(), data->end());
    values.push_back(std::move(v));
  }
  return values;
}

// A key directory without a value file is a key with no values.
std::expected<std::vector<Value>, int> read_values(const fs::path& dir) {
  if (!key_exists(dir)) return std::unexpected(ENOENT);
  auto text = read_file(dir / kValuesFile);
  if (!text) {
    if (text.error() == ENOENT) return std::vector<Value>{};
    return std::unexpected(text.error());
  }
  return parse(*text);
}

// Returns the first match under ASCII case folding; ENOENT means either the key or the value is
// missing.
std::expected<Value, int> query_value(const fs::path& dir, std::string_view name) {
  auto values = read_values(dir);
  if (!values) return std::unexpected(values.error());
  for (auto& v : *values) {
    if (iequals(v.name, name)) return std::move(v);
  }
  return std::unexpected(ENOENT);
}

// The lock spans read, change and rewrite so that two writers cannot each write back a list
// lacking the other's value.
int set_value(const fs::path& dir, const Value& value) {
  StateLock lock;
  if (lock.error() != 0) return lock.error();
  auto values = read_values(dir);
  if (!values) return values.error();
  bool replaced = false;
  for (auto& v : *values) {
    // The stored name keeps its original spelling; only type and data are replaced, for every
    // match.
    if (iequals(v.name, value.name)) {
      v.type = value.type;
      v.data = value.data;
      replaced = true;
    }
  }
  // New values are appended, so the file keeps the order in which values were first set.
  if (!replaced) values->push_back(value);
  return write_file_atomic(dir / kValuesFile, serialize(*values));
}

// ENOENT when nothing matched; the file is rewritten only when something was removed.
int delete_value(const fs::path& dir, std::string_view name) {
  StateLock lock;
  if (lock.error() != 0) return lock.error();
  auto values = read_values(dir);
  if (!values) return values.error();
  auto old_size = values->size();
  std::erase_if(*values, [&](const Value& v) { return iequals(v.name, name); });
  if (values->size() == old_size) return ENOENT;
  return write_file_atomic(dir / kValuesFile, serialize(*values));
}

int delete_key_tree(const fs::path& dir) {
  StateLock lock;
  if (lock.error() != 0) return lock.error();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return ENOENT;
  // remove_all takes every subkey directory and value file below with it.
  fs::remove_all(dir, ec);
  return ec ? ec.value() : 0;
}

// Names come back decoded but still lower case, sorted bytewise. An iteration error ends the
// listing with what was read so far, and a missing key gives an empty list.
std::vector<std::string> subkeys(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) out.push_back(decode_component(it->path().filename().string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Little-endian: 0x12345678 gives 78 56 34 12.
std::vector<std::uint8_t> dword_data(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// The same little-endian order over eight bytes: byte i holds bits 8*i to 8*i+7.
std::vector<std::uint8_t> qword_data(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

namespace {
// Appends UTF-16LE units followed by one NUL unit; "Hi" gives 48 00 69 00 00 00.
void append_utf16(std::vector<std::uint8_t>& out, std::string_view utf8) {
  for (char16_t u : platform::to_utf16(utf8)) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

std::string lossy_utf8(const std::u16string& s) { return platform::from_utf16_lossy(s); }

// Reads little-endian byte pairs; a trailing odd byte is dropped.
std::u16string units(const std::vector<std::uint8_t>& data) {
  std::u16string s;
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    s.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return s;
}
}  // namespace

std::vector<std::uint8_t> sz_data(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  append_utf16(out, utf8);
  return out;
}

// Each string carries its own NUL unit and one more ends the list: {"a","b"} gives 61 00 00 00 62
// 00 00 00 00 00, and an empty list is just 00 00.
std::vector<std::uint8_t> multi_sz_data(const std::vector<std::string>& utf8) {
  std::vector<std::uint8_t> out;
  for (const auto& s : utf8) append_utf16(out, s);
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Text stops at the first NUL unit; data without one is taken whole.
std::string sz_text(const std::vector<std::uint8_t>& data) {
  std::u16string s = units(data);
  if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
  return lossy_utf8(std::move(s));
}

// An empty string marks the end of the list, so strings after it are not returned; data without a
// final NUL still yields its last string.
std::vector<std::string> multi_sz_texts(const std::vector<std::uint8_t>& data) {
  std::u16string s = units(data);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nul = s.find(u'\0', start);
    if (nul == std::u16string::npos) nul = s.size();
    if (nul == start) break;
    out.push_back(lossy_utf8(s.substr(start, nul - start)));
    start = nul + 1;
  }
  return out;
}

// ---- change watch ----------------------------------------------------------

namespace {
// IN_ONLYDIR makes adding a watch fail unless the path is a directory; IN_CLOSE_WRITE and
// IN_MOVED_TO report a value file written in place or renamed into the directory.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Only a failure on dir itself is reported. In subtree mode every directory already below it gets
// its own watch, since one inotify watch does not cover nested directories.
int add_watches(int fd, const fs::path& dir, bool subtree) {
  if (inotify_add_watch(fd, dir.c_str(), kWatchMask) < 0) return errno;
  if (!subtree) return 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      // A subkey removed meanwhile simply has nothing to watch.
      inotify_add_watch(fd, it->path().c_str(), kWatchMask);
    }
  }
  return 0;
}
}  // namespace

std::expected<std::unique_ptr<ChangeWatch>, int> ChangeWatch::start(const fs::path& dir, bool subtree,
                                                                    std::function<void()> fire) {
  // The constructor is private, hence new instead of make_unique. Both descriptors and all watches
  // are set up before the thread, so every failure returns with no thread to stop.
  std::unique_ptr<ChangeWatch> watch(new ChangeWatch());
  watch->inotify_fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch->inotify_fd_) return std::unexpected(errno);
  watch->cancel_fd_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!watch->cancel_fd_) return std::unexpected(errno);
  if (int err = add_watches(watch->inotify_fd_.get(), dir, subtree); err != 0) return std::unexpected(err);
  // fire_ is stored before the thread starts, so run never sees it empty.
  watch->fire_ = std::move(fire);
  // The thread holds a raw pointer; it stays valid because the destructor joins the thread before
  // any member is destroyed.
  watch->thread_ = std::thread([w = watch.get()] { w->run(); });
  return watch;
}

void ChangeWatch::run() {
  pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {cancel_fd_.get(), POLLIN, 0}};
  for (;;) {
    // Waits without a timeout until a change or a cancel arrives.
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Cancel is checked first, so a watch being destroyed does not fire even with changes pending.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      // Aligned so the records can be read in place as inotify_event.
      alignas(inotify_event) char buf[4096];
      ssize_t len = ::read(inotify_fd_.get(), buf, sizeof buf);
      bool changed = false;
      for (ssize_t off = 0; off < len;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        // Temporary files of a write in progress are not changes yet.
        if (name.find(".tmp.") == std::string_view::npos && (ev->mask & IN_IGNORED) == 0) changed = true;
        // Each record is the fixed header followed by len bytes of name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      if (changed) {
        // Runs on the watcher thread; the thread then exits, and the watch stays inert until
        // destroyed.
        fire_();
        return;
      }
    }
  }
}

ChangeWatch::~ChangeWatch() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    // Any nonzero eventfd count wakes the poll; the write's result is not used since the join
    // follows either way.
    [[maybe_unused]] auto r = ::write(cancel_fd_.get(), &one, sizeof one);
    thread_.join();
  }
}

}  // namespace platform::host::reg
