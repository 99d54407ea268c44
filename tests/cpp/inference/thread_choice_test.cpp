#include "inference/backend/thread_choice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "temp_dir.h"

namespace kel::inference {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kTinyModel = 5 * kMiB;     // the tests' tiny f32 files
constexpr uint64_t kQwen3_0_6B = 633 * kMiB;  // Qwen3-0.6B in Q8_0, head included

TEST(ThreadChoice, ThreadsFollowTheWorkOfThePassWithinTheCores) {
  struct Case {
    uint64_t weight_bytes;
    int64_t tokens;
    int cores;
    int expected;
  } cases[] = {
      {kTinyModel, 1, 15, 1},                // a tiny model's token: no worker pays
      {kTinyModel, 8, 15, 1},                // nor its short prompt
      {kTinyModel, 512, 15, 15},             // a long prompt is real work even there
      {kQwen3_0_6B, 1, 15, kDecodeThreads},  // decoding stops where bandwidth is full
      {kQwen3_0_6B, 1, 4, 4},
      {kQwen3_0_6B, 512, 15, 15},  // a prompt takes every core
      {kQwen3_0_6B, 512, 1, 1},
      {kQwen3_0_6B, 0, 15, kDecodeThreads},  // an empty pass counts as one token
      {UINT64_MAX, 1 << 20, 600, kMaxThreads},
      {kQwen3_0_6B, 512, 0, 1},  // never fewer than one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_for_pass(c.weight_bytes, c.tokens, c.cores), c.expected)
        << c.weight_bytes << " bytes, " << c.tokens << " tokens, " << c.cores << " cores";
  }
}

TEST(ThreadChoice, OtherWorkOnTheMachineLeavesFewerThreads) {
  struct Case {
    int cores, online, others, want, expected;
  } cases[] = {
      {15, 15, 0, 8, 8},                   // a quiet machine
      {15, 15, 3, 8, 8},                   // a few busy CPUs leave enough
      {15, 15, 10, 8, 5},                  // ten busy leave five
      {15, 15, 15, 8, kContendedThreads},  // every CPU busy
      {15, 15, 40, 15, kContendedThreads},
      {4, 15, 15, 4, kContendedThreads},  // pinned to four of fifteen busy CPUs
      {4, 16, 4, 4, 3},                   // four busy tasks of which one falls on our four CPUs
      {15, 15, 15, 1, 1},                 // work that pays for one thread keeps one
      {15, 15, -2, 8, 8},                 // fewer runnable than our own workers: none of others
      {8, 16, 16, 8, kContendedThreads},  // SMT: sixteen CPUs, eight cores, all busy
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_within_free(c.want, free_cores(c.cores, c.online, c.others)), c.expected)
        << c.cores << " cores of " << c.online << " CPUs, " << c.others << " others, want "
        << c.want;
  }
  EXPECT_EQ(runnable_tasks("0.50 0.40 0.30 3/345 12345\n"), 3);
  EXPECT_EQ(runnable_tasks("27.32 40.96 30.63 38/393 7185"), 38);
  EXPECT_EQ(runnable_tasks("0.50 0.40"), std::nullopt);
  EXPECT_EQ(runnable_tasks(""), std::nullopt);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Eight logical CPUs on two packages of two cores, each core with two SMT siblings (cpuN and
// cpuN+1); cpu8 has no topology files.
void write_smt_topology(const std::filesystem::path& dir) {
  for (int cpu = 0; cpu < 8; ++cpu) {
    const auto topology = dir / ("cpu" + std::to_string(cpu)) / "topology";
    write_file(topology / "physical_package_id", std::to_string(cpu / 4) + "\n");
    write_file(topology / "core_id", std::to_string(cpu / 2 % 2) + "\n");
  }
  std::filesystem::create_directories(dir / "cpu8");
}

TEST(ThreadChoice, SmtSiblingsCountAsOneCore) {
  const testing::TempDir sysfs;
  write_smt_topology(sysfs.path());
  struct Case {
    std::vector<int> cpus;
    int expected;
  } cases[] = {
      {{0, 1}, 1},                    // two siblings of one core
      {{0, 2}, 2},                    // two cores of one package
      {{1, 5}, 2},                    // equal core ids on two packages differ
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4},  // every CPU
      {{0, 1, 8}, 2},                 // a CPU without topology counts alone
      {{}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(physical_cores(c.cpus, sysfs.path().string()), c.expected) << c.cpus.size();
  }
}

TEST(ThreadChoice, CgroupQuotaLimitsTheCores) {
  struct Case {
    const char* name;
    std::string self_cgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
    std::optional<int> expected;
  } cases[] = {
      {"v2 without quota", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 quota", "0::/app\n", {{"app/cpu.max", "250000 100000\n"}}, 2},
      {"v2 below one CPU", "0::/app\n", {{"app/cpu.max", "50000 100000\n"}}, 1},
      {"v2 tighter parent",
       "0::/a/b\n",
       {{"a/b/cpu.max", "800000 100000\n"}, {"a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 at the root of a namespace", "0::/\n", {{"cpu.max", "400000 100000\n"}}, 4},
      {"v2 path missing below the root", "0::/host/path\n", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 unreadable text", "0::/app\n", {{"app/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"v1 without quota",
       "4:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 quota",
       "4:cpu,cpuacct:/job\n",
       {{"cpu,cpuacct/job/cpu.cfs_quota_us", "300000\n"},
        {"cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 controller not cpu",
       "4:cpuset:/job\n",
       {{"cpuset/job/cpu.cfs_quota_us", "100000\n"}, {"cpuset/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"nothing mounted", "0::/app\n1:cpu:/app\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    for (const auto& [path, text] : c.files) write_file(root.path() / path, text);
    EXPECT_EQ(cgroup_cpu_limit(c.self_cgroup, root.path().string()), c.expected) << c.name;
  }
}

// Runs `body` on a thread of its own pinned to the first `count` CPUs this test may use
// (affinity is per thread: the rest of the program keeps its mask); false when there are fewer.
template <class Body>
bool on_pinned_thread(int count, Body body) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < count)
    return false;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &mask), ++taken;
  }
  bool pinned = false;
  std::thread([&] {
    pinned = ::sched_setaffinity(0, sizeof mask, &mask) == 0;
    if (pinned) body();
  }).join();
  return pinned;
}

// The settings that replace the choice are cleared for the test and restored after it.
class ThreadChoiceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_default_ = default_thread_count();
    set_default_thread_count(0);
    if (const char* v = ::getenv("KEL_THREADS")) saved_env_ = v;
    ::unsetenv("KEL_THREADS");
  }
  void TearDown() override {
    set_default_thread_count(saved_default_);
    if (saved_env_) {
      ::setenv("KEL_THREADS", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("KEL_THREADS");
    }
  }

 private:
  int saved_default_ = 0;
  std::optional<std::string> saved_env_;
};

TEST_F(ThreadChoiceSettings, AProcessPinnedToOneCpuRunsEveryPassOnOneThread) {
  ASSERT_TRUE(on_pinned_thread(1, [] {
    EXPECT_EQ(usable_cores(), 1);
    PassThreads large = PassThreads::settle(0, kQwen3_0_6B);
    EXPECT_EQ(large.for_tokens(512), 1);
    EXPECT_EQ(large.for_tokens(1), 1);
  }));
}

TEST_F(ThreadChoiceSettings, APinnedMaskBoundsALargePromptAndATinyModelStaysOnOneThread) {
  const bool ran = on_pinned_thread(2, [] {
    const int cores = usable_cores();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, 2);
    EXPECT_EQ(PassThreads::settle(0, kQwen3_0_6B).for_tokens(512), cores);
    EXPECT_EQ(PassThreads::settle(0, kTinyModel).for_tokens(1), 1);
  });
  if (!ran) GTEST_SKIP() << "fewer than two CPUs";
}

TEST_F(ThreadChoiceSettings, ACountAskedForWinsOverTheSettingWhichWinsOverTheChoice) {
  struct Case {
    const char* env;  // KEL_THREADS, or null
    int process_default;
    int requested;
    int expected;  // for a tiny model's token, which the choice gives 1
  } cases[] = {
      {"6", 0, 0, 6},   {"6", 0, 3, 3},     {"6", 2, 0, 2},  {nullptr, 0, 5, 5},
      {"0", 0, 0, 1},   {"-2", 0, 0, 1},    {"4x", 0, 0, 1}, {"", 0, 0, 1},
      {"513", 0, 0, 1}, {"512", 0, 0, 512}, {" 7", 0, 0, 1}, {"+3", 0, 0, 1},
  };
  for (const Case& c : cases) {
    if (c.env) {
      ::setenv("KEL_THREADS", c.env, 1);
    } else {
      ::unsetenv("KEL_THREADS");
    }
    set_default_thread_count(c.process_default);
    EXPECT_EQ(PassThreads::settle(c.requested, kTinyModel).for_tokens(1), c.expected)
        << "KEL_THREADS=" << (c.env ? c.env : "(unset)") << " default " << c.process_default
        << " asked " << c.requested;
  }
}

}  // namespace
}  // namespace kel::inference
