// local_inference_contention_bench: local generation on a machine whose every CPU is kept busy
// by other processes, as a laptop's or a shared CI runner's may be.
//
//   local_inference_contention_bench --llama-bench PATH [--models tiny,q8_0] [--rounds 5]
//                                    [--prompt 64] [--gen 32] [--pinned 4] [--busy N] [--dir DIR]
//
// While N spinning processes (default: one per online CPU) hold every CPU, each file is run in
// rounds by three subjects in turn, the one that goes first rotating every round:
//   - ours at its own thread choice (a fresh process, nothing set, as a new user runs it);
//   - llama.cpp's llama-bench at its default thread count (no -t) on the same file;
//   - ours pinned to the first `pinned` CPUs of this process's mask (sched_setaffinity in the
//     fresh process before anything starts, as taskset does).
// A subject's run is one warm-up, then a prefill of `prompt` ids and `gen` decoded ids, each from
// an empty cache (llama-bench's ppN and tgN with -r 1). Its generation time is prompt / pp +
// gen / tg. Printed per file: each subject's medians and quartiles, and the two ratios of the
// medians: our speed over llama-bench's (target at least 1.0x) and our generation time over that
// of ours pinned (target at most 1.5x). The spinning processes are stopped at the end, and die
// with this program whatever ends it. Figures only: nothing here is a pass/fail test.
//
//   local_inference_contention_bench --generate FILE [--prompt 64] [--gen 32] [--cpus N]
// is the fresh process of ours: it prints "threads P D pp TG" (the thread counts of a prefill
// and of a decoded token, then both speeds in tokens per second).
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using namespace kel::bench;

struct Options {
  std::string llama_bench;
  std::string generate;  // the fresh process's file
  std::vector<std::string> models = {"tiny", "q8_0"};
  int rounds = 5;
  int prompt = 64;
  int gen = 32;
  int pinned = 4;
  int cpus = 0;  // the fresh process: pin to this many CPUs first
  int busy = 0;  // 0: one per online CPU
  std::string dir;
};

// The first `count` CPUs of this process's mask, or none when it has fewer.
std::optional<cpu_set_t> first_cpus(int count) {
  cpu_set_t allowed, mask;
  CPU_ZERO(&allowed);
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &mask), ++taken;
  }
  if (CPU_COUNT(&mask) < count) return std::nullopt;
  return mask;
}

std::string cpu_list(const cpu_set_t& mask) {
  std::string text;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  }
  return text;
}

// The fresh process of ours: load with nothing set, warm up, one measured round.
int generate(const Options& o) {
  if (o.cpus > 0) {
    auto mask = first_cpus(o.cpus);
    if (!mask || ::sched_setaffinity(0, sizeof *mask, &*mask) != 0) {
      std::fprintf(stderr, "cannot pin to %d CPUs\n", o.cpus);
      return 1;
    }
  }
  auto loaded = load(o.generate, false);
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", o.generate.c_str(), loaded.error().c_str());
    return 1;
  }
  kel::inference::Qwen3Stack& stack = *loaded->stack;
  std::mt19937 rng(1);
  run_ours(stack, o.prompt, 1, rng);  // warm-up: pages touched, buffers allocated
  const Figures f = run_ours(stack, o.prompt, o.gen, rng);
  if (f.pp <= 0 || f.tg <= 0) return 1;
  std::printf("threads %d %d %.3f %.3f\n", stack.pass_threads(o.prompt), stack.pass_threads(1),
              f.pp, f.tg);
  return 0;
}

// Processes that spin until this object goes (or this program ends, however it ends).
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    const pid_t parent = ::getpid();
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        for (unsigned long n = 0;; ++n) asm volatile("" : "+r"(n));
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// One run of one subject: its figures, and for ours the thread counts it chose.
struct Run {
  Figures f;
  int prefill_threads = 0, decode_threads = 0;
};

enum Subject { kOurs, kLlama, kPinned, kSubjects };
const char* const kSubjectNames[kSubjects] = {"ours, own choice", "llama-bench, default threads",
                                              "ours pinned"};

[[noreturn]] void fail(const std::string& what, const std::string& command) {
  std::fprintf(stderr, "local_inference_contention_bench: %s\n  command: %s\n", what.c_str(),
               command.c_str());
  std::exit(1);
}

Run run_ours_process(const Options& o, const std::string& path, int cpus) {
  std::string command = std::filesystem::read_symlink("/proc/self/exe").string() + " --generate " +
                        path + " --prompt " + std::to_string(o.prompt) + " --gen " +
                        std::to_string(o.gen);
  if (cpus > 0) command += " --cpus " + std::to_string(cpus);
  const auto [out, status] = run_capturing(command);
  Run r;
  const int n = std::sscanf(out.c_str(), "threads %d %d %lf %lf", &r.prefill_threads,
                            &r.decode_threads, &r.f.pp, &r.f.tg);
  if (status != 0 || n != 4) fail("ours gave no figures", command);
  return r;
}

Run run_llama_process(const Options& o, const std::string& path) {
  const std::string command = o.llama_bench + " -m " + path + " -p " + std::to_string(o.prompt) +
                              " -n " + std::to_string(o.gen) + " -r 1 -o json";
  auto figures = run_llama_bench(command);
  if (!figures) fail("llama-bench gave no figures: " + figures.error(), command);
  return Run{*figures};
}

double generation_seconds(const Options& o, const Figures& f) {
  return o.prompt / f.pp + o.gen / f.tg;
}

struct Medians {
  Spread pp, tg, seconds;
};

Medians medians_of(const Options& o, const std::vector<Run>& runs) {
  std::vector<double> pp, tg, seconds;
  for (const Run& r : runs) {
    pp.push_back(r.f.pp);
    tg.push_back(r.f.tg);
    seconds.push_back(generation_seconds(o, r.f));
  }
  return {spread_of(pp), spread_of(tg), spread_of(seconds)};
}

// One file's outcome, for the closing table.
struct FileResult {
  std::string label;
  double vs_llama = 0, vs_pinned = 0;
};

std::string threads_text(const std::vector<Run>& runs) {
  if (runs.empty()) return "";
  if (runs[0].prefill_threads == 0) return " (" + std::to_string(runs[0].f.threads) + " threads)";
  return " (threads: prefill " + std::to_string(runs[0].prefill_threads) + ", decode " +
         std::to_string(runs[0].decode_threads) + ")";
}

FileResult bench_file(const Options& o, const std::string& label, const std::string& path,
                      const std::string& pinned_cpus) {
  std::printf("%s: %d rounds, each pp%d + tg%d of every subject in turn, load %s\n", label.c_str(),
              o.rounds, o.prompt, o.gen, load_average().c_str());
  std::vector<Run> runs[kSubjects];
  const auto t0 = Clock::now();
  for (int round = 0; round < o.rounds; ++round) {
    for (int i = 0; i < kSubjects; ++i) {
      const int s = (round + i) % kSubjects;
      if (s == kOurs) runs[s].push_back(run_ours_process(o, path, 0));
      if (s == kLlama) runs[s].push_back(run_llama_process(o, path));
      if (s == kPinned) runs[s].push_back(run_ours_process(o, path, o.pinned));
    }
  }
  Medians m[kSubjects];
  for (int s = 0; s < kSubjects; ++s) {
    m[s] = medians_of(o, runs[s]);
    std::string name = kSubjectNames[s];
    if (s == kPinned) name += " to CPUs " + pinned_cpus;
    std::printf(
        "  %-44s pp %8.1f tok/s  tg %7.1f tok/s  generation %8.1f ms (IQR %.1f .. %.1f)%s\n",
        name.c_str(), m[s].pp.median, m[s].tg.median, 1e3 * m[s].seconds.median,
        1e3 * m[s].seconds.q1, 1e3 * m[s].seconds.q3, threads_text(runs[s]).c_str());
  }
  FileResult r{label, m[kLlama].seconds.median / m[kOurs].seconds.median,
               m[kOurs].seconds.median / m[kPinned].seconds.median};
  std::printf(
      "  ours / llama-bench speed %.2fx (target >= 1.00x); ours / ours pinned time %.2fx "
      "(target <= 1.50x); rounds took %.0f s, load %s\n",
      r.vs_llama, r.vs_pinned, seconds_since(t0), load_average().c_str());
  return r;
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--llama-bench") {
      o.llama_bench = v;
    } else if (a == "--generate") {
      o.generate = v;
    } else if (a == "--models") {
      o.models.clear();
      std::stringstream in(v);
      for (std::string item; std::getline(in, item, ',');) o.models.push_back(item);
    } else if (a == "--rounds" || a == "--prompt" || a == "--gen" || a == "--pinned" ||
               a == "--cpus" || a == "--busy") {
      int& field = a == "--rounds"   ? o.rounds
                   : a == "--prompt" ? o.prompt
                   : a == "--gen"    ? o.gen
                   : a == "--pinned" ? o.pinned
                   : a == "--cpus"   ? o.cpus
                                     : o.busy;
      field = std::stoi(v);
    } else if (a == "--dir") {
      o.dir = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return false;
    }
  }
  return o.prompt > 0 && o.gen > 0 && o.rounds > 0;
}

// The files of the run: written into `dir` unless there already.
std::vector<std::pair<std::string, std::string>> write_files(const Options& o,
                                                             const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& name : o.models) {
    std::optional<kel::fixtures::TinyQwen3Spec> spec;
    if (name == "tiny") spec = tiny_qwen3();
    if (name == "q8_0") spec = qwen3_0_6b(kel::fixtures::WeightType::Q8_0);
    if (name == "q4_k") spec = qwen3_0_6b(kel::fixtures::WeightType::Q4_K);
    if (!spec) fail("unknown model " + name + " (tiny, q8_0, q4_k)", "");
    const std::string label = name == "tiny" ? "tiny-f32" : "qwen3-0.6b-" + name;
    const std::string path = dir + "/" + label + ".gguf";
    if (!std::filesystem::exists(path)) {
      if (auto written = kel::fixtures::write_tiny_qwen3(*spec, path); !written)
        fail(label + ": " + written.error(), "");
    }
    files.emplace_back(label, path);
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  if (!o.generate.empty()) return generate(o);
  if (o.llama_bench.empty()) fail("--llama-bench PATH is needed", "");
  auto pinned = first_cpus(o.pinned);
  if (!pinned) fail("this process may run on fewer than " + std::to_string(o.pinned) + " CPUs", "");
  std::string dir = o.dir;
  if (dir.empty()) {
    dir = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
  }
  const auto files = write_files(o, dir);
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int busy = o.busy > 0 ? o.busy : static_cast<int>(online > 0 ? online : 1);
  std::printf("load %s before the spinning processes\n", load_average().c_str());
  std::vector<FileResult> results;
  {
    BusyProcesses spinning(busy);
    std::printf("%zu processes spin on %ld online CPUs\n", spinning.size(), online);
    for (const auto& [label, path] : files)
      results.push_back(bench_file(o, label, path, cpu_list(*pinned)));
  }
  std::printf("\nwith every CPU busy, ratios of the medians of generation time:\n");
  std::printf("  %-24s %-38s %s\n", "file", "ours / llama-bench speed (>= 1.00x)",
              "ours / ours pinned time (<= 1.50x)");
  for (const FileResult& r : results) {
    char vs_llama[32];
    std::snprintf(vs_llama, sizeof vs_llama, "%.2fx", r.vs_llama);
    std::printf("  %-24s %-38s %.2fx\n", r.label.c_str(), vs_llama, r.vs_pinned);
  }
  std::printf("load %s at the end, spinning processes stopped\n", load_average().c_str());
  if (o.dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
