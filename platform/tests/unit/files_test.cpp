// Files through an open directory, and the set of descriptors waited on
// together.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/ready_set.hpp"
#include "platform_testing/host_root.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = platform::files;

TEST(Files, NamesAreNeverFollowedThroughLinksOrWaitedOnAsFifos) {
  platform::testing::TempHostRoot temp;
  const fs::path dir = temp.path() / "dir";
  fs::create_directory(dir);
  std::ofstream(temp.path() / "target") << "theirs";
  // dir-link is a symbolic link to a real directory and target is a regular file, so the two names
  // refused below fail for different reasons: one is a link, the other is not a directory.
  fs::create_directory_symlink(dir, temp.path() / "dir-link");

  for (const char* refused : {"dir-link", "target"}) {
    auto opened = files::Directory::open(temp.path() / refused);
    ASSERT_FALSE(opened) << refused;
    // Either ELOOP or ENOTDIR is accepted for both refused names; only the name that does not
    // exist at all must give ENOENT.
    EXPECT_TRUE(opened.error().host_errno() == ELOOP || opened.error().host_errno() == ENOTDIR)
        << refused << ": " << *opened.error().host_errno();
  }
  EXPECT_EQ(files::Directory::open(temp.path() / "missing").error().host_errno(), ENOENT);
  // link_info reports the link itself, not the directory it points to.
  EXPECT_EQ(files::link_info(temp.path() / "dir-link")->type, files::FileType::SymbolicLink);

  auto d = files::Directory::open(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->info()->type, files::FileType::Directory);
  EXPECT_EQ(d->entry_info("log").error().host_errno(), ENOENT);

  // log now points outside the opened directory at target, so opening it for append must fail with
  // ELOOP; target is checked for its old contents at the end.
  fs::create_symlink(temp.path() / "target", dir / "log");
  EXPECT_EQ(d->entry_info("log")->type, files::FileType::SymbolicLink);
  EXPECT_EQ(d->open_append("log", 0644).error().host_errno(), ELOOP);
  ASSERT_TRUE(d->remove("log"));

  ASSERT_EQ(::mkfifo((dir / "log").c_str(), 0600), 0);
  // Opened for writing with no reader: refused at once, never waited on.
  EXPECT_EQ(d->open_append("log", 0644).error().host_errno(), ENXIO);
  ASSERT_TRUE(d->remove("log"));

  auto file = d->open_append("log", 0640);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->set_blocking());
  ASSERT_TRUE(file->write_all("one\n"));
  ASSERT_TRUE(file->write_all("two\n"));
  auto info = file->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, files::FileType::Regular);
  // The two appended writes of 4 bytes each give a size of 8.
  EXPECT_EQ(info->size, 8u);
  EXPECT_EQ(info->links, 1u);
  EXPECT_EQ(info->owner, files::effective_user());
  // The second name is made outside the directory, yet entry_info on log then reports 2 links, so
  // it reads the file's status at the time of the call.
  fs::create_hard_link(dir / "log", temp.path() / "second-name");
  EXPECT_EQ(d->entry_info("log")->links, 2u);
  // target still holds its first line, so neither the refused link open nor the appends wrote
  // through it.
  std::ifstream target(temp.path() / "target");
  std::string theirs;
  std::getline(target, theirs);
  EXPECT_EQ(theirs, "theirs");
}

TEST(ReadySet, ReportsReadyDescriptorsAndWakeUpsUntilRemoved) {
  auto set = platform::ReadySet::create();
  ASSERT_TRUE(set);
  auto a = platform::local_socket::pair();
  auto b = platform::local_socket::pair();
  ASSERT_TRUE(a && b);
  // Only the second end of each socket pair is watched; the first ends are used to send or to
  // close.
  ASSERT_TRUE(set->add(a->second.get()));
  ASSERT_TRUE(set->add(b->second.get()));
  EXPECT_EQ(set->add(-1).error().host_errno(), EBADF);

  std::array<int, 4> ready{};
  // A wake with no descriptor ready makes wait return with woken set and a count of 0.
  set->wake();
  auto got = set->wait(ready);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->woken);
  EXPECT_EQ(got->count, 0u);

  const std::uint8_t byte = 7;
  // send_record takes a list of byte spans; one span of one byte is enough to make the peer end
  // readable.
  const std::span<const std::uint8_t> parts[] = {std::span(&byte, 1)};
  ASSERT_TRUE(platform::local_socket::send_record(b->first.get(), parts, {}));
  got = set->wait(ready);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->woken);
  ASSERT_EQ(got->count, 1u);
  EXPECT_EQ(ready[0], b->second.get());

  // Level-triggered: still ready until read, gone once removed; a peer's
  // end counts as ready.
  set->remove(b->second.get());
  // Closing a's first end makes a's second end ready with nothing sent, while b, still unread, is
  // no longer reported because it was removed.
  a->first.reset();
  got = set->wait(ready);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->count, 1u);
  EXPECT_EQ(ready[0], a->second.get());
}

}  // namespace
