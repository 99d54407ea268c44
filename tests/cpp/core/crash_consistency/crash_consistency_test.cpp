// The kill test of the whole-file writers: a writer process writing one generation after another
// is killed with SIGKILL at a random moment, a hundred times per writer, and after every kill
// the file must hold one whole generation, never an older one than before and never a torn one.
// The temporary files a kill leaves behind must not hinder the next write nor show up to the
// file's readers, and the next write of one of the system's own files (by another process than
// the killed ones) removes them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scheduler/task_store.h"
#include "whole_file_writers.h"

extern char** environ;

namespace kel::crash_test {
namespace {

namespace fs = std::filesystem;

constexpr int kKills = 100;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kel-crash-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() { fs::remove_all(path); }
};

// Starts the writer at generation `first`, waits for its "ready", lets it run for `run_for`
// and kills it. False when it never became ready.
bool run_and_kill(const WholeFileWriter& writer, const fs::path& dir, std::uint64_t first,
                  std::chrono::microseconds run_for) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string name(writer.name), dir_text = dir.string(), k = std::to_string(first);
  char* argv[] = {const_cast<char*>(KEL_WHOLE_FILE_WRITER), name.data(), dir_text.data(), k.data(),
                  nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, KEL_WHOLE_FILE_WRITER, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  bool ready = false;
  if (spawned == 0) {
    pollfd wait_for{out[0], POLLIN, 0};
    char line[6] = {};
    ready = poll(&wait_for, 1, 30000) == 1 && read(out[0], line, 5) == 5 &&
            std::string_view(line) == "ready";
    std::this_thread::sleep_for(run_for);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(out[0]);
  return ready;
}

// Names in the directory other than the file itself and its lock file (which stays by design),
// each checked to be a temporary file of it.
int leftover_temporaries(const fs::path& file) {
  int count = 0;
  const std::string prefix = "." + file.filename().string() + ".tmp-";
  const std::string lock_file = "." + file.filename().string() + ".lock";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name == file.filename().string() || name == lock_file) continue;
    EXPECT_TRUE(name.starts_with(prefix)) << "unexpected file " << name;
    ++count;
  }
  return count;
}

class WholeFileWriterKill : public testing::TestWithParam<WholeFileWriter> {};

TEST_P(WholeFileWriterKill, LeavesTheOldOrTheNewDocumentAfterEveryKill) {
  const WholeFileWriter& writer = GetParam();
  TempDir dir;
  const fs::path file = writer.file(dir.path);
  ASSERT_TRUE(writer.write(dir.path, 0));

  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> run_for_us(0, 25000);
  std::uint64_t last = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_TRUE(
        run_and_kill(writer, dir.path, last + 1, std::chrono::microseconds(run_for_us(random))))
        << "writer did not start, kill " << kill;
    const std::string text = read_all(file);
    const auto generation = generation_of(text);
    ASSERT_TRUE(generation.has_value()) << "torn file after kill " << kill;
    // "ready" comes after the first write of the run, so the file moved on.
    ASSERT_GT(*generation, last) << "kill " << kill;
    ASSERT_TRUE(text == writer.document(*generation))
        << "generation " << *generation << " torn after kill " << kill;
    last = *generation;
  }
  const int leftovers = leftover_temporaries(file);
  RecordProperty("generations_written", std::to_string(last));
  RecordProperty("temporaries_left", std::to_string(leftovers));

  // A later write goes through whatever the kills left, and readers see only the file.
  ASSERT_TRUE(writer.write(dir.path, last + 1));
  EXPECT_EQ(read_all(file), writer.document(last + 1));
  if (writer.system_file) {
    EXPECT_EQ(leftover_temporaries(file), 0);
  }
  if (writer.name == "task_file") {
    EXPECT_EQ(scheduler::task_store_list(scheduler::task_store_new(file.parent_path())).size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryWriter, WholeFileWriterKill,
                         testing::ValuesIn(whole_file_writers().begin(),
                                           whole_file_writers().end()),
                         [](const testing::TestParamInfo<WholeFileWriter>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kel::crash_test
