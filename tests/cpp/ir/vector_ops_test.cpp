// Vector helpers: edge rules for empty, zero, NaN, overflow and signed zero.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ir/vector_ops.h"

namespace kel::ir {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(VectorOps, Normalize) {
  EXPECT_TRUE(l2_normalize(std::vector<float>{}).empty());
  // A zero length must not be divided by, so the vector comes back as it was.
  EXPECT_EQ(l2_normalize(std::vector<float>{0, 0}), (std::vector<float>{0, 0}));
  EXPECT_EQ(l2_normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));

  // Dividing by a NaN length would spread NaN to every element; here the 1 stays 1.
  auto with_nan = l2_normalize(std::vector<float>{1, kNaN});
  EXPECT_EQ(with_nan[0], 1.0f);
  EXPECT_TRUE(std::isnan(with_nan[1]));

  // The length is infinite, so finite elements become zeros that keep their sign, and infinity
  // divided by infinity gives NaN.
  auto overflow = l2_normalize(std::vector<float>{3e38f, -1.0f, kInf});
  EXPECT_EQ(overflow[0], 0.0f);
  EXPECT_TRUE(std::signbit(overflow[1]) && overflow[1] == 0.0f);
  EXPECT_TRUE(std::isnan(overflow[2]));

  std::vector<float> v{0.3f, -1.7f, 2.2f, 5.0f};
  auto unit = l2_normalize(v);
  EXPECT_NEAR(dot_product(unit, unit), 1.0f, 1e-6f);
}

TEST(VectorOps, Dot) {
  // Different lengths give 0, not the product 14 of the common part.
  EXPECT_EQ(dot_product(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4}), 0.0f);
  EXPECT_EQ(dot_product(std::vector<float>{}, std::vector<float>{}), 0.0f);
  EXPECT_EQ(dot_product(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6}), 32.0f);
  // The products overflow a float, and a result that is not finite is turned into 0.
  EXPECT_EQ(dot_product(std::vector<float>{3e38f, 3e38f}, std::vector<float>{3e38f, 3e38f}), 0.0f);
  EXPECT_EQ(dot_product(std::vector<float>{kNaN}, std::vector<float>{1}), 0.0f);
  // Adding -0.0 to a +0.0 start would lose the sign. The two zeros compare equal, so signbit has
  // to tell them apart.
  float negative_zero = dot_product(std::vector<float>{-0.0f}, std::vector<float>{1});
  EXPECT_TRUE(negative_zero == 0.0f && std::signbit(negative_zero));
}

}  // namespace
}  // namespace kel::ir
