/*
 * Pins the text that floating-point numbers are given. Finite values are checked for the fewest
 * digits that read back as the same value and for the switch between plain and exponent layout.
 * Non-finite values have two outcomes: the write functions append null, as JSON has no such
 * numbers, while the format functions return a readable name.
 */
#include "core/json/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kel::json {
namespace {

TEST(NumberFormat, DoublesUseShortestRoundTripLayout) {
  // The layout switches at fixed sizes: 1e15 is spelled out with ".0" but 1e16 takes an exponent,
  // and 0.00001 is plain but 0.000001 becomes 1e-6.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {0.7, "0.7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {1e20, "1e20"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e16"},
      {0.00012, "0.00012"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
}

TEST(NumberFormat, FloatsPrintTheirOwnDigits) {
  // Digits must be sought at float precision: 0.1f widened to double would print as
  // 0.10000000149011612. The switch points differ from those of doubles as well, with 1e12f and
  // 1e-6f still plain.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {0.7f, "0.7"},
      {1e13f, "1e13"},
      {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
}

TEST(NumberFormat, NonFiniteIsWrittenAsNull) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    write_f64(out, v);
    EXPECT_EQ(out, "null");
  }
  std::string out;
  write_f32(out, std::numeric_limits<float>::infinity());
  EXPECT_EQ(out, "null");
}

TEST(NumberFormat, NonFiniteHasADisplayText) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    // Infinity keeps its sign but NaN drops it. Narrowing to float preserves both kinds, so one
    // table serves the two functions.
    const char* text;
  } cases[] = {{inf, "inf"}, {-inf, "-inf"}, {std::nan(""), "NaN"}, {-std::nan(""), "NaN"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text);
    EXPECT_EQ(format_f32(static_cast<float>(c.value)), c.text);
  }
}

}  // namespace
}  // namespace kel::json
