#include "inference/backend/ggml_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/huge_pages.h"
#include "core/per_process.h"

#include "ggml-cpu.h"

namespace kel::inference {
namespace {

void quiet_log(ggml_log_level, const char*, void*) {}

constexpr std::uint64_t kNoParallelPass = ~std::uint64_t{0};
// The fork generation (core/per_process.h) of the process whose passes first ran on several
// threads: GNU OpenMP starts its worker threads then and keeps them for the process. A child made
// by fork() inherits its record of them but not the threads, and a parallel region there waits
// for them for ever; so the passes of such a child run on one thread.
std::atomic<std::uint64_t> g_parallel_generation{kNoParallelPass};

bool may_run_in_parallel() {
  const std::uint64_t now = core::fork_generation();
  std::uint64_t started = kNoParallelPass;
  if (g_parallel_generation.compare_exchange_strong(started, now)) return true;
  return started == now;
}

}  // namespace

ggml_backend_t make_cpu_backend() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_log_set(quiet_log, nullptr); });
  ggml_backend_t backend = ggml_backend_cpu_init();
  if (backend) set_backend_threads(backend, 1);
  return backend;
}

void set_backend_threads(ggml_backend_t backend, int n_threads) {
  if (n_threads > 1 && !may_run_in_parallel()) n_threads = 1;
  ggml_backend_cpu_set_n_threads(backend, std::max(n_threads, 1));
}

void advise_huge_pages(ggml_backend_buffer_t buffer) {
  if (!buffer) return;
  core::advise_huge_pages(ggml_backend_buffer_get_base(buffer),
                          ggml_backend_buffer_get_size(buffer));
}

bool is_supported_matrix_type(ggml_type type) {
  switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
    case GGML_TYPE_Q2_K:
    case GGML_TYPE_Q3_K:
    case GGML_TYPE_Q4_K:
    case GGML_TYPE_Q5_K:
    case GGML_TYPE_Q6_K:
    case GGML_TYPE_IQ4_NL:
    case GGML_TYPE_IQ4_XS:
      return true;
    default:
      return false;
  }
}

std::string shape_text(const int64_t* ne, int n_dims) {
  std::string s = "[";
  for (int i = 0; i < n_dims; ++i) s += (i ? ", " : "") + std::to_string(ne[i]);
  return s + "]";
}

}  // namespace kel::inference
