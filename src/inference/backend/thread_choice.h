// How many worker threads a forward pass of the local models runs on.
//
// The count starts from the cores this process may use: the CPUs of its affinity mask
// (sched_getaffinity), counted as physical cores (SMT siblings of one core count once: the
// matrix kernels of two siblings share one core's vector units), and no more than its cgroup CPU
// quota allows (cgroup v2 cpu.max or v1 cpu.cfs_quota_us, the tightest along the process's
// cgroup path, rounded down, at least 1). Within that, a pass gets as many threads as its matrix
// work pays for: the weight bytes a token reads times the tokens of the pass, one thread per
// `kPassBytesPerThread` of it, at most `kDecodeThreads` for a single token (decoding reads the
// weights once per token and is bound by memory bandwidth, which a few cores fill). A tiny model
// thus runs on one thread, a prompt of a large one on every core.
//
// Other work on the machine counts too: ggml's workers meet at a barrier after every operation,
// so a worker that waits for a CPU stalls all the others, and on a busy machine more threads run
// slower, not faster. The tasks that the kernel holds runnable (/proc/loadavg), less this model's
// own last workers, are taken as busy CPUs, spread evenly over the online ones; a pass runs on no
// more threads than the cores they leave free, and never on fewer than `kContendedThreads`
// (when the work pays for that many). The sample is renewed at most once per second.
//
// The environment setting KEL_THREADS (a whole number from 1 to 512, digits only) replaces the
// choice for every pass; anything else in it is ignored. The probes read only the files named
// here and never fail: what cannot be read imposes no limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::inference {

// Matrix work (weight bytes read x tokens) that pays for one more worker thread.
inline constexpr uint64_t kPassBytesPerThread = uint64_t{64} << 20;
// Threads beyond which a single-token pass runs no faster.
inline constexpr int kDecodeThreads = 6;
// Threads a pass keeps when other work holds every CPU.
inline constexpr int kContendedThreads = 2;
// The largest count KEL_THREADS may ask for.
inline constexpr int kMaxThreads = 512;

// Threads for a pass of `tokens` tokens over weights of which a token reads `weight_bytes`, on
// `cores` usable cores (at least 1 whatever the inputs).
int threads_for_pass(uint64_t weight_bytes, int64_t tokens, int cores);

// Threads for a pass that the work alone would give `want`, when `free` cores are idle.
int threads_within_free(int want, int free);

// Cores of `cores` left idle when `others` runnable tasks of other work spread evenly over
// `online` CPUs.
int free_cores(int cores, int online, int others);

// The runnable tasks of the whole machine: the first number of the fourth field of a
// /proc/loadavg text ("0.50 0.40 0.30 3/345 12345").
std::optional<int> runnable_tasks(std::string_view loadavg);

// Physical cores among `cpus` (logical CPU numbers), from the topology files under `cpu_dir`
// (cpuN/topology/physical_package_id and core_id). A CPU whose topology cannot be read counts as
// a core of its own.
int physical_cores(const std::vector<int>& cpus, const std::string& cpu_dir);

// Whole CPUs allowed by the cgroup CPU quota of the process whose /proc/<pid>/cgroup text is
// `self_cgroup`, with the cgroup file systems mounted under `cgroup_root`; none when no quota
// is set (or none can be read).
std::optional<int> cgroup_cpu_limit(std::string_view self_cgroup, const std::string& cgroup_root);

// The cores this process may use now: affinity, physical cores, cgroup quota (see above).
int usable_cores();

// The KEL_THREADS setting, when it holds a valid count.
std::optional<int> threads_setting();

// A count that every model of this process runs on instead of its own choice, KEL_THREADS
// included (a program's own setting: the test programs set 1); 0, the default, lets them choose.
void set_default_thread_count(int n_threads);
int default_thread_count();

// The thread counts of one model's passes, settled when it loads: a fixed count (one asked for,
// else the process's default, else KEL_THREADS), or else a choice per pass from the usable cores
// of that moment, the model's weight bytes per token and the other work of the machine.
class PassThreads {
 public:
  PassThreads() = default;
  static PassThreads settle(int requested, uint64_t weight_bytes);
  int for_tokens(int64_t tokens);

 private:
  int free_now();

  int fixed_ = 1;  // > 0: every pass; 0: chosen per pass
  int cores_ = 1;
  int online_ = 1;
  uint64_t weight_bytes_ = 0;
  int last_threads_ = 1;  // of the last pass (its workers may still be runnable)
  int free_ = 1;
  int64_t next_sample_ns_ = 0;
};

}  // namespace kel::inference
