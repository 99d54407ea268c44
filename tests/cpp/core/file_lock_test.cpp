#include "core/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/async/async.h"

namespace kel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "kel-file-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

bool busy(const fs::path& guarded) {
  auto tried = try_lock_file(guarded);
  EXPECT_TRUE(tried) << tried.error();
  return tried && !*tried;
}

TEST_F(FileLockTest, LocksAPrivateFileBesideTheGuardedOneAndReleasesOnDestruction) {
  const fs::path guarded = dir_ / "models.json";
  std::ofstream(guarded) << "[]";
  {
    auto held = lock_file(guarded);
    ASSERT_TRUE(held) << held.error();
    EXPECT_TRUE(busy(guarded));  // a second description is refused, in this process as elsewhere
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / ".models.json.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(busy(guarded));
  std::ifstream in(guarded);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
}

TEST_F(FileLockTest, CreatesAMissingDirectory) {
  const fs::path guarded = dir_ / "a" / "b" / "file.json";
  auto held = lock_file(guarded);
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a" / "b" / ".file.json.lock"));
}

TEST_F(FileLockTest, AWaitForAHeldLockEndsWithAnErrorNamingTheFile) {
  const fs::path guarded = dir_ / "stats.json";
  auto held = lock_file(guarded);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  auto waited = lock_file(guarded, {.patience = 50ms, .keep_waiting = {}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().find(guarded.string() + " is locked by another writer: gave up after"),
            std::string::npos)
      << waited.error();

  int asked = 0;
  auto stopped = lock_file(guarded, {.patience = 10s, .keep_waiting = [&] { return ++asked < 3; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "interrupted while waiting for the lock of " + guarded.string());
  EXPECT_EQ(asked, 3);

  auto from_task = async::block_on(lock_file_async(guarded, 50ms));
  ASSERT_TRUE(from_task);
  ASSERT_FALSE(*from_task);
  EXPECT_NE(from_task->error().find("is locked by another writer"), std::string::npos);
}

TEST_F(FileLockTest, ALockFileThatIsNoRegularFileIsRefusedWithoutBlocking) {
  const fs::path fifo_guarded = dir_ / "fifo.json";
  ASSERT_EQ(::mkfifo((dir_ / ".fifo.json.lock").c_str(), 0600), 0);
  const fs::path link_guarded = dir_ / "link.json";
  fs::create_symlink(dir_ / "elsewhere", dir_ / ".link.json.lock");
  for (const fs::path& guarded : {fifo_guarded, link_guarded}) {
    auto refused = lock_file(guarded);
    ASSERT_FALSE(refused) << guarded;
    EXPECT_NE(refused.error().find(lock_file_path(guarded).string()), std::string::npos)
        << refused.error();
  }
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace kel::core
