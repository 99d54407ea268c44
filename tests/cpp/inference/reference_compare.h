// Comparing the backend's outputs with the double-precision reference: a fixture file with the
// weights it holds, the relative error (max |ours - reference| / max |reference|) and the
// tolerance each weight type is held to.
//
// Tolerances, with the errors measured on the dense fixture in brackets: f32 weights 1e-4
// [1e-7]; f16 5e-3 [6e-4] (ggml rounds the activations to f16 for the product); Q8_0 3e-2
// [1.5e-2] and Q4_K 5e-2 [2.6e-2] (ggml quantises the activations to Q8_0 / Q8_K blocks for the
// product). The weights themselves are the same on both sides: the reference dequantises the
// file's blocks with its own decoders.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "inference/backend/gguf_file.h"
#include "temp_dir.h"
#include "tiny_qwen3.h"

namespace kel::testing {

// A fixture file written into its own directory, read back, with the weights it holds.
struct Fixture {
  TempDir dir;
  fixtures::ReferenceWeights ref;
  std::unique_ptr<inference::GgufFile> file;
};

inline std::unique_ptr<Fixture> make_fixture(const fixtures::TinyQwen3Spec& spec) {
  auto f = std::make_unique<Fixture>();
  auto ref = fixtures::write_tiny_qwen3(spec, f->dir.file("model.gguf"));
  EXPECT_TRUE(ref.ok());
  if (ref) f->ref = std::move(*ref);
  auto file = inference::GgufFile::load(f->dir.file("model.gguf"));
  EXPECT_TRUE(file.ok()) << file.error();
  if (file) f->file = std::move(*file);
  return f;
}

inline double tolerance(fixtures::WeightType t) {
  switch (t) {
    case fixtures::WeightType::F32:
      return 1e-4;
    case fixtures::WeightType::F16:
      return 5e-3;
    case fixtures::WeightType::Q8_0:
      return 3e-2;
    case fixtures::WeightType::Q4_K:
      return 5e-2;
  }
  return 0;
}

template <class A, class B>
double relative_error(const A& ours, const B& ref) {
  double max_diff = 0, max_ref = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    max_diff =
        std::max(max_diff, std::abs(static_cast<double>(ours[i]) - static_cast<double>(ref[i])));
    max_ref = std::max(max_ref, std::abs(static_cast<double>(ref[i])));
  }
  return max_diff / max_ref;
}

}  // namespace kel::testing
