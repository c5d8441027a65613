#pragma once
// A small file system of a test's own, to see what the system does when a
// disk is full or read-only.
//
//   platform::testing::SizedTmpfs disk(dir, 64 * 1024);  // a tmpfs of 64 KiB on dir
//   disk.fill();                                          // no byte left
//   disk.release_fill();                                  // space again
//   disk.set_read_only(true);
//
// The tmpfs is unmounted when this is dropped (the directory stays). Needs
// the right to mount; failures to set up throw std::runtime_error.

#include <cstddef>
#include <filesystem>

namespace platform::testing {

class SizedTmpfs {
 public:
  // Mounts a tmpfs of `bytes` on `where`, which is made when missing.
  SizedTmpfs(const std::filesystem::path& where, std::size_t bytes);
  ~SizedTmpfs();
  SizedTmpfs(const SizedTmpfs&) = delete;
  SizedTmpfs& operator=(const SizedTmpfs&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Takes every free byte with a file of its own at the top of the tmpfs.
  void fill();
  // Removes what fill() took.
  void release_fill();
  void set_read_only(bool read_only);

 private:
  std::filesystem::path path_;
  std::size_t bytes_;
};

}  // namespace platform::testing
