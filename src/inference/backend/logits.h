// Logits: a host tensor of scores as a forward pass returns them (shape 1 x vocabulary).
#pragma once

#include <cstddef>
#include <vector>

namespace kel::inference {

struct Logits {
  std::vector<size_t> shape;  // outermost first
  std::vector<float> values;  // row-major
};

}  // namespace kel::inference
