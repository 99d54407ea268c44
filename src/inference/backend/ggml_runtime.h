// Small helpers shared by the ggml-based models: the CPU backend, ggml's log silenced (the
// runtime writes nothing to stderr on its own), and the weight types the CPU kernels multiply.
#pragma once

#include <string>

#include "ggml-backend.h"
#include "ggml.h"

namespace kel::inference {

// Makes a CPU backend; its worker count is set per graph (thread_choice.h chooses it).
ggml_backend_t make_cpu_backend();
// In a child made by fork() after this process's passes ran on several threads, every pass runs
// on one: ggml's OpenMP workers are not in the child (see ggml_runtime.cpp).
void set_backend_threads(ggml_backend_t backend, int n_threads);

// Asks the kernel for transparent huge pages over a host buffer that has not been touched yet:
// filling it then takes one page fault per 2 MiB instead of one per 4 KiB, which loads a 3 GB
// model in about half the time; forward passes measured the same speed with and without it.
// Harmless where huge pages are unavailable.
void advise_huge_pages(ggml_backend_buffer_t buffer);

// Types accepted for matrices that go through ggml_mul_mat / ggml_get_rows on the CPU.
bool is_supported_matrix_type(ggml_type type);

std::string shape_text(const int64_t* ne, int n_dims);

}  // namespace kel::inference
