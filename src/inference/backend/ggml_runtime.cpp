#include "inference/backend/ggml_runtime.h"

#include <algorithm>
#include <mutex>

#include "core/huge_pages.h"

#include "ggml-cpu.h"

namespace kel::inference {
namespace {
void quiet_log(ggml_log_level, const char*, void*) {}
}  // namespace

ggml_backend_t make_cpu_backend() {
  static std::once_flag once;
  std::call_once(once, [] { ggml_log_set(quiet_log, nullptr); });
  ggml_backend_t backend = ggml_backend_cpu_init();
  if (backend) set_backend_threads(backend, 1);
  return backend;
}

void set_backend_threads(ggml_backend_t backend, int n_threads) {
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
