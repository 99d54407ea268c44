/*
 * Checks that a Result holds either a value or an error text, and that a Status is a success
 * unless given an error.
 */
#include "core/result.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

Result<int> half(int n) {
  // For negative odd numbers the remainder is -1, which is also non-zero, so they are refused too.
  if (n % 2) return Err("odd number " + std::to_string(n));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto even = half(8);
  ASSERT_TRUE(even.ok());
  EXPECT_EQ(*even, 4);
  auto odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "odd number 3");
  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = Err("stopped");
  EXPECT_EQ(failed.error(), "stopped");
}

}  // namespace
}  // namespace kel
