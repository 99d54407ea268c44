/*
 * Probes the CPU limits of the process and the load of the machine, and turns them into a thread
 * count by plain arithmetic. The probes parse small text files into optionals, where an empty one
 * means no information, and the arithmetic sees only numbers. PassThreads joins the two: settle
 * fixes a count or stores the usable cores once, and for_tokens then weighs the work of each pass
 * against a load sample kept between calls. The sample and the last count are plain members
 * without a lock, so concurrent callers must not share one PassThreads; only the process default
 * is atomic.
 */
#include "inference/backend/thread_choice.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace kel::inference {
namespace {

// An unreadable path gives nullopt but an empty file gives an empty string, which the parsers
// below turn into no value.
std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long long> read_number(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  long long n = 0;
  if (!(in >> n)) return std::nullopt;
  return n;
}

// Whole CPUs of a quota of `quota` microseconds per `period`; none for no quota.
std::optional<int> whole_cpus(long long quota, long long period) {
  // Division rounds down and the clamp lifts the result to at least 1: 250000 over 100000 gives 2,
  // 50000 over 100000 gives 0 and so 1. The -1 of an unlimited v1 quota leaves here as none.
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(quota / period, 1, kMaxThreads));
}

// cgroup v2: "max 100000" (no quota) or "<quota> <period>".
std::optional<int> v2_limit(const std::string& dir) {
  auto text = read_small_file(dir + "/cpu.max");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return std::nullopt;
  char* end = nullptr;
  const long long q = std::strtoll(quota.c_str(), &end, 10);
  // Trailing characters after the digits void the whole limit, so a half-read number is not used.
  if (*end != '\0') return std::nullopt;
  return whole_cpus(q, period);
}

// cgroup v1: cpu.cfs_quota_us (-1: no quota) over cpu.cfs_period_us.
std::optional<int> v1_limit(const std::string& dir) {
  auto quota = read_number(dir + "/cpu.cfs_quota_us");
  auto period = read_number(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return whole_cpus(*quota, *period);
}

// The tightest limit from the cgroup directory `base + path` up to `base` itself.
template <class Limit>
std::optional<int> tightest_along(const std::string& base, std::string path, Limit limit) {
  std::optional<int> best;
  for (;;) {
    // A quota on a parent group also binds its children, so every level counts. For "/a/b" the
    // turns read "/a/b", "/a" and then the base itself; the path shrinks each time, which ends the
    // loop.
    if (auto n = limit(base + path); n && (!best || *n < *best)) best = n;
    if (path.empty() || path == "/") return best;
    const size_t slash = path.find_last_of('/');
    path.resize(slash == std::string::npos ? 0 : slash);
  }
}

bool lists_cpu_controller(std::string_view controllers) {
  std::string list(controllers);
  std::istringstream in(list);
  for (std::string c; std::getline(in, c, ',');) {
    // Whole names are compared, so "cpu,cpuacct" matches by its first entry while "cpuset" or
    // "cpuacct" alone does not.
    if (c == "cpu") return true;
  }
  return false;
}

std::vector<int> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // Pid 0 asks for the calling thread's mask. A failure returns an empty list, which usable_cores
  // counts as one core.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

}  // namespace

int threads_for_pass(uint64_t weight_bytes, int64_t tokens, int cores) {
  const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(tokens, 1));
  // Saturates instead of wrapping, since a wrapped product would make a huge pass look tiny.
  const uint64_t work = weight_bytes > UINT64_MAX / n ? UINT64_MAX : weight_bytes * n;
  const uint64_t paid = work / kPassBytesPerThread;
  // The cap comes before the cast so that the value fits an int. With 1 GiB per token and 8 cores,
  // one token pays for 16 threads and is cut to 6, while two tokens pay for 32 and get all 8.
  int threads = static_cast<int>(std::min<uint64_t>(paid, kMaxThreads));
  if (n == 1) threads = std::min(threads, kDecodeThreads);
  return std::max(1, std::min(threads, cores));
}

int threads_within_free(int want, int free) {
  // The floor applies to the free cores, not to the work: want 8 with 0 free gives 2, but want 1
  // stays 1.
  return std::max(1, std::min(want, std::max(free, kContendedThreads)));
}

int free_cores(int cores, int online, int others) {
  // A negative count is expected here, because free_now subtracts the last pass's workers from a
  // sample that may no longer hold them.
  if (others <= 0) return cores;
  if (online <= 0 || others >= online) return 0;
  // Rounds the busy share up: 8 cores, 16 online CPUs and 3 other tasks give (24 + 15) / 16 = 2
  // busy, so 6 are free. The 64-bit product keeps large task counts from overflowing.
  const int busy = static_cast<int>((int64_t{cores} * others + online - 1) / online);
  return std::max(0, cores - busy);
}

std::optional<int> runnable_tasks(std::string_view loadavg) {
  std::istringstream in{std::string(loadavg)};
  std::string avg1, avg5, avg15;
  int running = 0;
  // Reading an int from "3/345" stops at the slash, which leaves just the running count.
  if (!(in >> avg1 >> avg5 >> avg15 >> running) || running < 0) return std::nullopt;
  return running;
}

int physical_cores(const std::vector<int>& cpus, const std::string& cpu_dir) {
  // Core ids can repeat between packages, so the pair is the key; SMT siblings share a pair and
  // enter the set once.
  std::set<std::pair<long long, long long>> cores;
  int unknown = 0;
  for (int cpu : cpus) {
    const std::string topology = cpu_dir + "/cpu" + std::to_string(cpu) + "/topology/";
    auto package = read_number(topology + "physical_package_id");
    auto core = read_number(topology + "core_id");
    if (package && core) {
      cores.emplace(*package, *core);
    } else {
      ++unknown;
    }
  }
  return static_cast<int>(cores.size()) + unknown;
}

std::optional<int> cgroup_cpu_limit(std::string_view self_cgroup, const std::string& cgroup_root) {
  std::optional<int> best;
  auto take = [&](std::optional<int> n) {
    if (n && (!best || *n < *best)) best = n;
  };
  std::istringstream lines{std::string(self_cgroup)};
  for (std::string line; std::getline(lines, line);) {
    // "<hierarchy>:<controllers>:<path>"; the path may itself hold colons.
    const size_t first = line.find(':');
    // A line without a first colon passes npos on, so one test below skips both kinds of malformed
    // line.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view controllers(line.data() + first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // The v2 entry has hierarchy 0 and no controllers, as in "0::/path". Both the root and
    // "/unified" are tried, as v2 may be mounted beside v1; a directory that does not exist adds
    // no limit.
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      take(tightest_along(cgroup_root, path, v2_limit));
      take(tightest_along(cgroup_root + "/unified", path, v2_limit));
    } else if (lists_cpu_controller(controllers)) {
      // A v1 hierarchy may be mounted under its full controller list, such as "cpu,cpuacct", or
      // under plain "cpu", so both are tried.
      take(tightest_along(cgroup_root + "/" + std::string(controllers), path, v1_limit));
      take(tightest_along(cgroup_root + "/cpu", path, v1_limit));
    }
  }
  return best;
}

int usable_cores() {
  const std::vector<int> cpus = affinity_cpus();
  int cores = cpus.empty() ? 1 : physical_cores(cpus, "/sys/devices/system/cpu");
  const auto self = read_small_file("/proc/self/cgroup");
  if (auto limit = self ? cgroup_cpu_limit(*self, "/sys/fs/cgroup") : std::nullopt)
    cores = std::min(cores, *limit);
  return std::max(cores, 1);
}

std::optional<int> threads_setting() {
  const char* text = std::getenv("KEL_THREADS");
  if (!text || !*text) return std::nullopt;
  long n = 0;
  for (const char* p = text; *p; ++p) {
    // Testing n before it is multiplied keeps it below 5130, so a long run of digits cannot
    // overflow. A value such as 5129 ends the loop and is refused by the range test after it.
    if (*p < '0' || *p > '9' || n > kMaxThreads) return std::nullopt;
    n = n * 10 + (*p - '0');
  }
  if (n < 1 || n > kMaxThreads) return std::nullopt;
  return static_cast<int>(n);
}

namespace {
std::atomic<int> g_default_threads{0};
}  // namespace

void set_default_thread_count(int n_threads) {
  // Negative counts become 0, which hands the choice back to each model.
  g_default_threads.store(std::clamp(n_threads, 0, kMaxThreads));
}

int default_thread_count() {
  return g_default_threads.load();
}

PassThreads PassThreads::settle(int requested, uint64_t weight_bytes) {
  PassThreads p;
  p.weight_bytes_ = weight_bytes;
  if (requested > 0) {
    p.fixed_ = std::min(requested, kMaxThreads);
  } else if (int n = default_thread_count(); n > 0) {
    p.fixed_ = n;
  } else if (auto setting = threads_setting()) {
    p.fixed_ = *setting;
  } else {
    p.fixed_ = 0;
    // Cores and online CPUs are probed only on this path and only once; a later change of affinity
    // or quota is not seen until another settle.
    p.cores_ = usable_cores();
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    p.online_ = online > 0 ? static_cast<int>(online) : 1;
    p.free_ = p.cores_;
  }
  return p;
}

// The free cores, sampled at most once a second. The runnable tasks include the calling thread
// and the last pass's workers, which spin a while before they sleep: those are not other work.
int PassThreads::free_now() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  if (now < next_sample_ns_) return free_;
  // Set before the file is read, so a failed read also waits a second before the next try. It
  // starts at 0, which makes the first call take a sample.
  next_sample_ns_ = now + 1'000'000'000;
  const auto text = read_small_file("/proc/loadavg");
  const auto runnable = text ? runnable_tasks(*text) : std::nullopt;
  // With 9 runnable tasks and 6 workers in the last pass, 3 count as other work. An unreadable
  // load is treated as an idle machine.
  free_ = runnable ? free_cores(cores_, online_, *runnable - last_threads_) : cores_;
  return free_;
}

int PassThreads::for_tokens(int64_t tokens) {
  if (fixed_ > 0) return fixed_;
  const int want = threads_for_pass(weight_bytes_, tokens, cores_);
  // A pass that pays for one thread skips the load sample, which could not change its count.
  // free_now runs before the assignment and so still subtracts the previous pass's threads.
  last_threads_ = want == 1 ? 1 : threads_within_free(want, free_now());
  return last_threads_;
}

}  // namespace kel::inference
