// Vector helpers over 32-bit float embeddings.
//
// Sums run element by element in index order from negative zero, each product
// rounded to 32 bits before it is added (the build forbids contraction), so
// results are reproducible bit for bit. `l2_normalize` returns an unchanged
// copy when the sum of squares is zero or NaN; `dot_product` returns 0 for a
// length mismatch, empty input or a non-finite sum.
// Thread safety: pure.
#pragma once

#include <span>
#include <vector>

namespace kel::ir {

std::vector<float> l2_normalize(std::span<const float> v);
float dot_product(std::span<const float> a, std::span<const float> b);

}  // namespace kel::ir
