// The rule of every writer of the system's files: a regular file is replaced (or a missing one
// created) at the end of the path's chain of links, and anything else there (a FIFO, a device, a
// directory, a socket) is refused with an error naming the path and what it is, and left as it
// was, with no temporary file beside it. The device is a private null device made by the test.
// A save also removes the temporary files that dead writes of the same file left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/atomic_file.h"
#include "inference/temp_dir.h"
#include "odd_files.h"

namespace kel {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  return read_file_if_exists(path).value().value_or("<missing>");
}

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

std::string_view kind_text(std::string_view kind) {
  if (kind == "fifo") return "a FIFO";
  if (kind == "device") return "a character device";
  if (kind == "directory") return "a directory";
  return "a socket";
}

TEST(AtomicWrite, WhatIsNotARegularFileIsRefusedAndLeftAsItWas) {
  for (const std::string_view kind : testing::kSpecialFileKinds) {
    testing::TempDir dir;
    const fs::path node = dir.path() / "kept.json";
    const fs::path link = dir.path() / "link.json";
    if (!testing::make_special_file(node, kind)) {
      ASSERT_EQ(kind, "device") << "cannot make " << kind;
      std::cout << "[  NOTE    ] no device case: mknod is not allowed here\n";
      continue;
    }
    fs::create_symlink("kept.json", link);
    const testing::NodeIdentity before = testing::node_identity(node);
    const std::string is =
        std::string(kind_text(kind)) + ", not a regular file; it was left as it is";

    auto direct = write_file_atomically(node, "x");
    ASSERT_FALSE(direct) << kind;
    EXPECT_EQ(direct.error(), "cannot write " + node.string() + ": it is " + is);
    auto through_link = write_file_atomically(link, "x");
    ASSERT_FALSE(through_link) << kind;
    EXPECT_EQ(through_link.error(), "cannot write " + link.string() + ": its links lead to " +
                                        node.string() + ", which is " + is);

    EXPECT_EQ(testing::node_identity(node), before) << kind;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(entries_in(dir.path()), 2u) << kind;  // no temporary file left behind
  }
}

// Holds the lock a live writer holds on its temporary file.
struct HeldLock {
  int fd;
  explicit HeldLock(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::abort();
  }
  ~HeldLock() { ::close(fd); }
};

// A save removes the temporary files that dead writes of the same file left beside it, and
// nothing else: not one a live writer holds locked, not another file's, not a name of another
// shape, not a directory, and not a link (nor what it leads to).
TEST(AtomicWrite, ASaveRemovesWhatDeadWritesOfTheFileLeftAndNothingElse) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "stats.json";
  std::ofstream(file) << "old";
  const auto at = [&](std::string_view name) { return dir.path() / name; };
  struct Case {
    std::string_view name;
    bool removed;
  };
  const Case cases[] = {
      {".stats.json.tmp-dead01", true},  {".stats.json.tmp-dead02", true},
      {".stats.json.tmp-live01", false}, {".stats.json.tmp-short", false},
      {".other.json.tmp-dead03", false}, {".stats.json.tmp-dir001", false},
      {".stats.json.tmp-link01", false}, {"stats.json.tmp-dead04", false},
  };
  for (const Case& c : cases) {
    if (c.name.ends_with("dir001")) {
      fs::create_directory(at(c.name));
    } else if (c.name.ends_with("link01")) {
      std::ofstream(at("victim")) << "kept";
      fs::create_symlink("victim", at(c.name));
    } else {
      std::ofstream(at(c.name)) << "left by a write";
    }
  }
  {
    const HeldLock live(at(".stats.json.tmp-live01"));
    ASSERT_TRUE(write_file_atomically(file, "new"));
    EXPECT_EQ(read_text(file), "new");
    for (const Case& c : cases)
      EXPECT_EQ(fs::exists(fs::symlink_status(at(c.name))), !c.removed) << c.name;
    EXPECT_EQ(read_text(at("victim")), "kept");
  }
  ASSERT_TRUE(write_file_atomically(file, "newer"));  // its writer is gone now
  EXPECT_FALSE(fs::exists(at(".stats.json.tmp-live01")));
}

TEST(AtomicWrite, AChainOfLinksIsWrittenAtItsEnd) {
  testing::TempDir dir;
  const fs::path end = dir.path() / "sub" / "end.json";
  fs::create_directories(end.parent_path());
  std::ofstream(end) << "old";
  ASSERT_EQ(::chmod(end.c_str(), 0604), 0);
  // first -> middle (relative, through a directory) -> end (absolute)
  const fs::path first = dir.path() / "first.json";
  const fs::path middle = dir.path() / "sub" / "middle.json";
  fs::create_symlink(end, middle);
  fs::create_symlink("sub/middle.json", first);

  ASSERT_TRUE(write_file_atomically(first, "new"));
  EXPECT_EQ(read_text(end), "new");
  EXPECT_EQ(fs::read_symlink(first), "sub/middle.json");
  EXPECT_EQ(fs::read_symlink(middle), end);
  EXPECT_EQ(fs::status(end).permissions(), fs::perms(0604));  // a regular file's kept mode
  EXPECT_EQ(entries_in(end.parent_path()), 2u);

  // A chain that ends nowhere creates its end; one that loops is refused.
  const fs::path dangling = dir.path() / "dangling.json";
  fs::create_symlink("sub/fresh.json", dangling);
  ASSERT_TRUE(write_file_atomically(dangling, "fresh"));
  EXPECT_EQ(read_text(dir.path() / "sub" / "fresh.json"), "fresh");
  EXPECT_TRUE(fs::is_symlink(dangling));

  fs::create_symlink("loop-b", dir.path() / "loop-a");
  fs::create_symlink("loop-a", dir.path() / "loop-b");
  auto looped = write_file_atomically(dir.path() / "loop-a", "x");
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "cannot write " + (dir.path() / "loop-a").string() +
                                ": Too many levels of symbolic links");
}

}  // namespace
}  // namespace kel
