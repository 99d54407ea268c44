// Reading a stored file whole: the file as it is, a missing one, and the odd files that are
// refused before anything is read (a FIFO without blocking, a directory, a file past its cap,
// a device), each with an error naming the path. Reading any file a user names: a pipe is read
// to its end, past the room first made for it, and failures are the system's error numbers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/atomic_file.h"
#include "inference/temp_dir.h"
#include "odd_files.h"

namespace kel {
namespace {

TEST(StoredFile, RegularFilesAreReadWholeAndMissingOnesAreNone) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a.json") << "{\"a\": 1}";
  EXPECT_EQ(read_file_if_exists(dir.path() / "a.json").value(), "{\"a\": 1}");
  EXPECT_EQ(read_file_if_exists(dir.path() / "missing.json").value(), std::nullopt);
  EXPECT_EQ(read_file_if_exists(dir.path() / "a.json" / "below").value(), std::nullopt);
  // A file of exactly the cap is read; one byte more is refused.
  const std::string full(1000, 'x');
  std::ofstream(dir.path() / "full") << full;
  EXPECT_EQ(read_file_if_exists(dir.path() / "full", 1000).value(), full);
  EXPECT_EQ(read_stored_file(dir.path() / "full", 999).error().kind,
            StoredFileFailure::Kind::too_large);
}

TEST(StoredFile, OddFilesAreRefusedBeforeTheyAreRead) {
  testing::TempDir dir;
  for (const std::string_view kind : testing::kOddFileKinds) {
    const auto path = dir.path() / "models.json";
    if (!testing::make_odd_file(path, kind)) {
      ASSERT_EQ(kind, "zero") << "cannot make " << kind;
      continue;  // mknod is not allowed here
    }
    const std::string why =
        kind == "sparse" ? "larger than the 8 MiB limit of such a file" : "not a regular file";
    auto read = read_file_if_exists(path);
    ASSERT_FALSE(read) << kind;
    EXPECT_EQ(read.error(), "cannot read " + path.string() + ": " + why);
  }
}

TEST(AnyFile, ReadsFilesAndPipesWholeAndFailsWithTheSystemsError) {
  testing::TempDir dir;
  const std::string big(200000, 'r');
  std::ofstream(dir.path() / "audio.wav") << big;
  EXPECT_EQ(read_any_file(dir.path() / "audio.wav").value(), big);
  std::ofstream(dir.path() / "empty.wav");
  EXPECT_EQ(read_any_file(dir.path() / "empty.wav").value(), "");

  // A pipe has no size: its bytes are all written and its writer gone before it is read, so
  // the read cannot wait. With a 1 MiB pipe buffer the bytes outgrow the first 64 KiB of room.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const bool roomy = ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) >= (1 << 20);
  const std::string piped(roomy ? 300000 : 60000, 'p');
  ASSERT_EQ(::write(ends[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
  ::close(ends[1]);
  EXPECT_EQ(read_any_file("/dev/fd/" + std::to_string(ends[0])).value(), piped);
  ::close(ends[0]);

  EXPECT_EQ(read_any_file(dir.path() / "missing.wav").error(), ENOENT);
  EXPECT_EQ(read_any_file(dir.path()).error(), EISDIR);
}

}  // namespace
}  // namespace kel
