/*
 * Supplies what a comparison of local inference speed needs: model shapes to generate, a way to
 * run an external benchmark command, and the same measurement on this engine's own stack. Both
 * sides report Figures in tokens per second, `pp` for prefill and `tg` for decode. The external
 * side goes through a shell child whose JSON output is parsed, while the own side loads a GGUF
 * file and drives its stack directly. Repeated figures can then be condensed into quartiles.
 */
#include "bench_support.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json/reader.h"
#include "inference/backend/gguf_file.h"

namespace kel::bench {

using fixtures::TinyQwen3Spec;
using fixtures::WeightType;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string load_average() {
  double avg[3] = {0, 0, 0};
  if (::getloadavg(avg, 3) != 3) return "unknown";
  char text[48];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", avg[0], avg[1], avg[2]);
  return text;
}

// The head width is set on its own because it does not follow from the hidden size: 16 heads of
// 128 make 2048, not 1024.
TinyQwen3Spec qwen3_0_6b(WeightType type) {
  TinyQwen3Spec s;
  s.vocab = 151936;
  s.hidden = 1024;
  s.head_count = 16;
  s.head_count_kv = 8;
  s.head_dim = 128;
  s.ff = 3072;
  s.block_count = 28;
  s.context_length = 40960;
  s.rope_base = 1000000.0f;
  s.weight_type = type;
  s.output_weight = false;  // Qwen3-0.6B ties its head to the embedding table
  s.llama_cpp_keys = true;
  s.keep_reference = false;
  return s;
}

// Only the block count is left to the caller, so a shallower model keeps the full shape of each
// layer. Fields not assigned here keep what tiny_qwen3moe gave them.
TinyQwen3Spec qwen3_30b_a3b(uint32_t layers) {
  TinyQwen3Spec s = fixtures::tiny_qwen3moe(128, 8);
  s.vocab = 151936;
  s.hidden = 2048;
  s.head_count = 32;
  s.head_count_kv = 4;
  s.head_dim = 128;
  s.ff = 6144;
  s.expert_ff = 768;
  s.block_count = layers;
  s.context_length = 40960;
  s.rope_base = 1000000.0f;
  s.weight_type = WeightType::Q4_K;
  s.output_weight = true;  // Qwen3-30B-A3B has its own head
  s.llama_cpp_keys = true;
  s.keep_reference = false;
  return s;
}

TinyQwen3Spec tiny_qwen3() {
  TinyQwen3Spec s;
  s.context_length = 512;
  s.llama_cpp_keys = true;
  s.keep_reference = false;
  return s;
}

namespace {

// The last `limit` bytes of a file, or nothing.
std::string tail_of(const std::string& path, size_t limit) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  return s.size() > limit ? "..." + s.substr(s.size() - limit) : s;
}

// Why a run with this shell status failed, or nothing when it exited 0.
std::string status_problem(int status) {
  // run_capturing leaves -1 when the pipe or the fork failed, so it must be caught before the wait
  // macros interpret it.
  if (status == -1) return "cannot start it";
  if (!WIFEXITED(status)) return "stopped with status " + std::to_string(status);
  const int code = WEXITSTATUS(status);
  // A shell reports a command killed by signal n as exit code 128 + n, so 137 reads as signal 9.
  if (code > 128)
    return "killed by signal " + std::to_string(code - 128) + " (" + ::strsignal(code - 128) + ")";
  return code == 0 ? "" : "exit status " + std::to_string(code);
}

}  // namespace

// Returns the child's standard output and its raw wait status, not an exit code; status_problem
// decodes it. Output is read before waitpid because a child facing a full pipe would block and
// never exit.
std::pair<std::string, int> run_capturing(const std::string& command) {
  int fds[2];
  if (::pipe(fds) != 0) return {"", -1};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never arrive, so the child
    // checks that it still has the same parent.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; pid > 0 && ((n = ::read(fds[0], buf, sizeof buf)) > 0 || errno == EINTR);) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = -1;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {out, status};
}

// The error stream goes to a temporary file, which keeps the JSON on standard output clean and
// lets a failure message quote its last 800 bytes.
Result<Figures> run_llama_bench(const std::string& command) {
  char err_path[] = "/tmp/kel-llama-bench-XXXXXX";
  const int fd = ::mkstemp(err_path);
  if (fd < 0) return Err(std::string("cannot create a file for its error stream"));
  ::close(fd);
  auto [out, status] = run_capturing(command + " 2>" + err_path);
  const std::string err = tail_of(err_path, 800);
  ::unlink(err_path);
  auto fail = [&](const std::string& why) -> Result<Figures> {
    return Err(why + (err.empty() ? "" : "; its error stream ends:\n" + err));
  };
  if (auto problem = status_problem(status); !problem.empty()) return fail(problem);
  auto parsed = json::parse_value(out);
  if (!parsed || !parsed->is_array()) return fail("no JSON output");
  Figures f;
  // Prefill and decode are expected as separate entries: n_prompt 512 with n_gen 0 sets `pp`,
  // n_prompt 0 with n_gen 128 sets `tg`. A later entry of the same sort replaces the earlier one.
  for (const auto& r : *parsed) {
    const double ts = r.value("avg_ts", 0.0);
    if (r.value("n_prompt", 0) > 0) f.pp = ts;
    if (r.value("n_gen", 0) > 0) f.tg = ts;
    f.threads = r.value("n_threads", 0);
  }
  if (f.pp <= 0 || f.tg <= 0) return fail("no prefill or no decode figure in its JSON");
  return f;
}

// `stack` points into the model that the same Loaded holds, so it is set only after the model has
// moved in and must not outlive it.
Result<Loaded> load(const std::string& path, bool moe) {
  using namespace inference;
  auto file = GgufFile::load(path);
  if (!file) return Err(file.error());
  Loaded l;
  if (moe) {
    auto m = Qwen3MoeWeights::load(**file);
    if (!m) return Err(m.error());
    l.moe = std::move(*m);
    l.stack = &l.moe->stack();
  } else {
    auto m = DenseQwen3::load(**file);
    if (!m) return Err(m.error());
    l.dense = std::move(*m);
    l.stack = &l.dense->stack();
  }
  return l;
}

// Prefill is one forward over the whole prompt: 512 tokens in 2 s give 256. Token ids are random,
// since only speed matters. A failed forward ends the run early, and a decode failure discards the
// prefill figure too.
Figures run_ours(inference::Qwen3Stack& stack, int prompt, int gen, std::mt19937& rng) {
  using Head = inference::Qwen3Stack::Head;
  const uint32_t vocab = static_cast<uint32_t>(stack.config().vocab);
  std::vector<uint32_t> ids(static_cast<size_t>(prompt));
  for (auto& id : ids) id = rng() % vocab;
  Figures f;
  stack.clear_cache();
  auto t0 = Clock::now();
  if (!stack.forward(ids, 0, Head::Logits)) return f;
  f.pp = prompt / seconds_since(t0);
  // Decoding restarts from an empty cache, which is why its positions count from 0 and not from
  // `prompt`.
  stack.clear_cache();
  t0 = Clock::now();
  for (int i = 0; i < gen; ++i) {
    const uint32_t id = rng() % vocab;
    if (!stack.forward(std::span(&id, 1), static_cast<uint64_t>(i), Head::Logits)) return {};
  }
  f.tg = gen / seconds_since(t0);
  return f;
}

Spread spread_of(std::vector<double> v) {
  Spread s;
  s.count = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  // Interpolates linearly between neighbours: for 10, 20, 30, 40 the 0.25 quantile lies at index
  // 0.75 and gives 17.5. Clamping `hi` keeps the top index in range, including for a single value.
  auto quantile = [&](double q) {
    const double at = q * static_cast<double>(v.size() - 1);
    const size_t lo = static_cast<size_t>(at);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (at - static_cast<double>(lo)) * (v[hi] - v[lo]);
  };
  s.median = quantile(0.5);
  s.q1 = quantile(0.25);
  s.q3 = quantile(0.75);
  s.min = v.front();
  s.max = v.back();
  return s;
}

}  // namespace kel::bench
