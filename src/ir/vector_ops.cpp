/*
 * Both helpers rest on one ordered sum, so lengths and dot products round alike.
 */
#include "ir/vector_ops.h"

#include <cmath>

namespace kel::ir {
namespace {

// Reads b up to the size of a, so b must not be shorter.
float ordered_dot(std::span<const float> a, std::span<const float> b) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float product = a[i] * b[i];
    sum += product;
  }
  return sum;
}

}  // namespace

std::vector<float> l2_normalize(std::span<const float> v) {
  std::vector<float> out(v.begin(), v.end());
  const float squares = ordered_dot(v, v);
  // The negated test also catches NaN, for which every ordering comparison is false.
  if (!(squares > 0.0f)) return out;
  const float norm = std::sqrt(squares);
  for (float& x : out) x /= norm;
  return out;
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  const float sum = ordered_dot(a, b);
  return std::isfinite(sum) ? sum : 0.0f;
}

}  // namespace kel::ir
