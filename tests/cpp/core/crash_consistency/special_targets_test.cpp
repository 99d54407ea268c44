// Each writer of the system's files (models.json, the statistics files, a task file, a memory
// file) given a place held by a FIFO, a device, a directory or a socket: the write fails and the
// node stays as it was, also when the place is a link to it. Given a chain of two links to a
// regular file, the write lands at the chain's end and the links stay. The device is a private
// null device made by the test, never one of /dev's.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "core/atomic_file.h"
#include "core/odd_files.h"
#include "inference/temp_dir.h"
#include "whole_file_writers.h"

namespace kel::crash_test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  return read_file_if_exists(path).value().value_or("<missing>");
}

// The temporary files a write left beside its target (".<name>.tmp-XXXXXX").
std::size_t temporaries_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    n += entry.path().filename().string().find(".tmp-") != std::string::npos;
  return n;
}

TEST(SystemFileWriters, RefuseWhatIsNotARegularFileAndLeaveIt) {
  bool devices = true;
  for (const WholeFileWriter& writer : whole_file_writers()) {
    if (!writer.system_file) continue;
    for (const std::string_view kind : testing::kSpecialFileKinds) {
      for (const bool through_link : {false, true}) {
        kel::testing::TempDir dir;
        const fs::path place = writer.file(dir.path());
        fs::create_directories(place.parent_path());
        const fs::path node = through_link ? dir.path() / "elsewhere" : place;
        if (!testing::make_special_file(node, kind)) {
          ASSERT_EQ(kind, "device") << "cannot make " << kind;
          devices = false;
          continue;
        }
        if (through_link) fs::create_symlink(node, place);
        const testing::NodeIdentity before = testing::node_identity(node);
        EXPECT_FALSE(writer.write(dir.path(), 1)) << writer.name << " onto " << kind;
        EXPECT_EQ(testing::node_identity(node), before) << writer.name << " onto " << kind;
        EXPECT_EQ(fs::is_symlink(place), through_link);
        EXPECT_EQ(temporaries_in(place.parent_path()), 0u) << writer.name << " onto " << kind;
      }
    }
  }
  if (!devices) std::cout << "[  NOTE    ] no device cases: mknod is not allowed here\n";
}

TEST(SystemFileWriters, WriteAtTheEndOfAChainOfTwoLinks) {
  for (const WholeFileWriter& writer : whole_file_writers()) {
    kel::testing::TempDir dir;
    const fs::path place = writer.file(dir.path());
    fs::create_directories(place.parent_path());
    fs::create_directories(dir.path() / "real");
    const fs::path end = dir.path() / "real" / "end";
    const fs::path middle = dir.path() / "real" / "middle";
    ASSERT_TRUE(writer.write(dir.path(), 0)) << writer.name;
    fs::rename(place, end);
    fs::create_symlink("end", middle);
    fs::create_symlink(middle, place);

    ASSERT_TRUE(writer.write(dir.path(), 1)) << writer.name;
    EXPECT_EQ(read_all(end), writer.document(1)) << writer.name;
    EXPECT_TRUE(fs::is_symlink(place)) << writer.name;
    EXPECT_EQ(fs::read_symlink(middle), "end") << writer.name;
  }
}

}  // namespace
}  // namespace kel::crash_test
