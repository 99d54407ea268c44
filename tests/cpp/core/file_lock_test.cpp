#include "core/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/async/async.h"
#include "fork_under_sanitizers.h"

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

// Opens `path` for reading, as the writers of the file tools open what they lock.
std::function<int()> reading(const fs::path& path) {
  return [path] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
}

std::string text_at(int fd) {
  std::string text(64, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// The file itself is locked: a second opener waits its turn (in this process as elsewhere) and
// gives up once its patience is spent; one that opened the file before a writer replaced it by
// rename gets the replacement once the writer lets go; what is no regular file, or is missing,
// is answered at once.
TEST_F(FileLockTest, AFileItselfIsLockedInTurnsAndAReplacedOneIsOpenedAnew) {
  const fs::path path = dir_ / "notes.txt";
  std::ofstream(path) << "old";
  auto held = open_locked(path, reading(path));
  ASSERT_TRUE(held) << held.error().reason;

  auto impatient = open_locked(path, reading(path), 30ms);
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().error, 0);
  EXPECT_TRUE(impatient.error().reason.starts_with("locked by another writer: gave up after "))
      << impatient.error().reason;

  std::optional<Result<ProcessLocalFd, OpenLockedFailure>> waited;
  std::thread waiter([&] { waited.emplace(open_locked(path, reading(path))); });
  std::this_thread::sleep_for(20ms);  // the waiter has the old file open by now
  std::ofstream(dir_ / "new.txt") << "new";
  fs::rename(dir_ / "new.txt", path);
  held->reset();
  waiter.join();
  ASSERT_TRUE(*waited) << (*waited).error().reason;
  EXPECT_EQ(text_at((*waited)->get()), "new");
  EXPECT_TRUE(names_open_file(path, (*waited)->get()));

  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto first = open_locked(fifo, reading(fifo));
  auto second = open_locked(fifo, reading(fifo), 10s);
  EXPECT_TRUE(first && second) << "a FIFO is not locked";

  auto missing = open_locked(dir_ / "none", reading(dir_ / "none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(missing.error().reason, "No such file or directory (os error 2)");
}

// Whether another holder has the lock of `guarded` (false also when it cannot be tried): no
// gtest macro, for a forked child.
bool taken_elsewhere(const fs::path& guarded) {
  auto tried = try_lock_file(guarded);
  return tried && !*tried;
}

// What a child forked while its parent holds the lock of `held_path` finds, one bit for each
// thing that goes wrong; 0 when all is well. It takes a lock of its own, tells the parent through
// `ready`, and waits on `release` until the parent has let its lock go (the child's copy of the
// lock object still there, as one on another thread's stack would be); then it lets that copy go.
int forked_child_faults(std::optional<FileLock>& inherited, const fs::path& held_path,
                        const fs::path& own_path, int ready, int release) {
  int faults = 0;
  if (!taken_elsewhere(held_path)) faults |= 1;  // the parent's lock is the parent's
  auto own = lock_file(own_path);  // its descriptor may reuse the number of the inherited one
  if (!own) return faults | 2;
  char byte = 'r';
  if (::write(ready, &byte, 1) != 1 || ::read(release, &byte, 1) != 1) faults |= 4;
  auto after = try_lock_file(held_path);
  if (!after || !*after) faults |= 8;  // the parent's release freed it for the child too
  inherited.reset();                   // closes nothing of the child's
  if (!taken_elsewhere(own_path)) faults |= 16;
  return faults;
}

// A forked child closes its copy of a held lock's descriptor at once: the lock ends when the
// parent lets it go, while the child lives on; the child's copy of the lock object closes
// nothing of the child's own when it goes.
TEST_F(FileLockTest, AForkedChildNeitherKeepsNorHoldsItsParentsLock) {
  KEL_SKIP_FORK_UNDER_SANITIZERS();
  const fs::path guarded = dir_ / "models.json";
  const fs::path child_guarded = dir_ / "child.json";
  std::optional<FileLock> held;
  {
    auto locked = lock_file(guarded);
    ASSERT_TRUE(locked) << locked.error();
    held.emplace(std::move(*locked));
  }
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(20);  // a child left waiting fails instead of hanging
    _exit(forked_child_faults(held, guarded, child_guarded, ready[1], release[0]));
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_TRUE(busy(guarded));
  held.reset();
  EXPECT_FALSE(busy(guarded)) << "the child still holds the parent's lock";
  EXPECT_TRUE(busy(child_guarded)) << "the child lost its own lock";
  ASSERT_EQ(::write(release[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace kel::core
