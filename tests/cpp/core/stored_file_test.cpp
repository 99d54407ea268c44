// Reading a stored file whole: the file as it is, a missing one, and the odd files that are
// refused before anything is read (a FIFO without blocking, a directory, a file past its cap,
// a device), each with an error naming the path.
#include <gtest/gtest.h>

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
    ASSERT_TRUE(testing::make_odd_file(path, kind)) << kind;
    const std::string why =
        kind == "sparse" ? "larger than the 8 MiB limit of such a file" : "not a regular file";
    auto read = read_file_if_exists(path);
    ASSERT_FALSE(read) << kind;
    EXPECT_EQ(read.error(), "cannot read " + path.string() + ": " + why);
  }
}

}  // namespace
}  // namespace kel
