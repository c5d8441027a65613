#pragma once
// The registry as a file tree under the state root: one directory per key
// (names folded to lower case and escaped, so no name can leave the tree),
// the key's values in the file ".values" of its directory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace platform::host::reg {

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

struct Value {
  std::string name;  // UTF-8
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;
};

// Directory of a key given its path below a hive ("HKLM"), components
// separated by backslashes. Empty components are ignored (as Windows
// ignores a leading or doubled backslash would not; callers validate).
std::filesystem::path key_dir(std::string_view hive, std::string_view subkey);
// One component as stored on disk.
std::string encode_component(std::string_view name);
std::string decode_component(std::string_view stored);
// False for an empty component or one holding a NUL.
bool valid_subkey(std::string_view subkey);

bool key_exists(const std::filesystem::path& dir);
// Creates the key and its parents. 0 or errno.
int create_key(const std::filesystem::path& dir);
// ENOENT when the key does not exist.
std::expected<std::vector<Value>, int> read_values(const std::filesystem::path& dir);
// Looks a value up by name (ASCII letters compared without case).
std::expected<Value, int> query_value(const std::filesystem::path& dir, std::string_view name);
// Sets or replaces a value; ENOENT when the key does not exist.
int set_value(const std::filesystem::path& dir, const Value& value);
int delete_value(const std::filesystem::path& dir, std::string_view name);
int delete_key_tree(const std::filesystem::path& dir);
// Names of the key's direct subkeys (as stored: lower case).
std::vector<std::string> subkeys(const std::filesystem::path& dir);

std::string serialize(const std::vector<Value>& values);
std::expected<std::vector<Value>, int> parse(std::string_view text);

// Data helpers (UTF-16LE, as the registry stores text).
std::vector<std::uint8_t> dword_data(std::uint32_t v);
std::vector<std::uint8_t> qword_data(std::uint64_t v);
std::vector<std::uint8_t> sz_data(std::string_view utf8);
std::vector<std::uint8_t> multi_sz_data(const std::vector<std::string>& utf8);
// The first string of REG_SZ / REG_MULTI_SZ data, or all of them.
std::string sz_text(const std::vector<std::uint8_t>& data);
std::vector<std::string> multi_sz_texts(const std::vector<std::uint8_t>& data);

// A one-shot change watch on a key (and its subtree): `fire` runs once,
// on the watcher's thread, after the first change below `dir` made after
// construction. Destroying the watch cancels it.
class ChangeWatch {
 public:
  static std::expected<std::unique_ptr<ChangeWatch>, int> start(const std::filesystem::path& dir, bool subtree,
                                                                std::function<void()> fire);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

 private:
  ChangeWatch() = default;
  void run();
  base::UniqueFd inotify_fd_;
  base::UniqueFd cancel_fd_;
  std::function<void()> fire_;
  std::thread thread_;
};

}  // namespace platform::host::reg
