#include "core/fast_hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kel::core {
namespace {

// `length` bytes running through all 256 values, 0 first, in steps of 7.
std::string byte_run(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

// Values this hash gave when it was written: a change of any of them changes
// what every earlier build computed (harmless, since values are never stored,
// but then the change must be deliberate). Lengths around the 32-byte stripe.
TEST(FastHash64, KeepsItsKnownValues) {
  const struct {
    std::string input;
    std::uint64_t value;
  } cases[] = {
      {"", 0xfa8bce815ad83147},
      {"a", 0x2e1a868af53d3ba5},
      {"abc", 0x2dee52e1c46b9443},
      {"abcdefgh", 0x5c96a07fd2c1510f},
      {std::string(31, 'x'), 0xf5773094cab907d9},
      {std::string(32, 'x'), 0x4290539b37e3ab55},
      {std::string(33, 'x'), 0x3b6d5d6b7302b375},
      {byte_run(256), 0x2088f142e574ee89},
      {std::string(1000, '\0'), 0x094b4d3aa2dabfd5},
  };
  for (const auto& c : cases) EXPECT_EQ(fast_hash64(c.input), c.value) << c.input.size();
}

// Every length from empty to a bit over four stripes, all zero bytes and with
// one byte changed at each position (to 0x01 and to 0x80), and two stripes
// swapped: no two of these inputs share a value. Zero padding of the last
// stripe must not make "\0" equal to "", and a lane must not sum its stripes.
TEST(FastHash64, EveryByteEveryLengthAndTheStripeOrderCount) {
  std::set<std::uint64_t> values;
  const auto add = [&](const std::string& input) {
    EXPECT_TRUE(values.insert(fast_hash64(input)).second)
        << "length " << input.size() << " repeats a value";
  };
  for (std::size_t length = 0; length <= 4 * FastHasher64::kStripe + 3; ++length) {
    const std::string zeros(length, '\0');
    add(zeros);
    for (std::size_t at = 0; at < length; ++at) {
      for (const char changed : {'\x01', '\x80'}) {
        std::string input = zeros;
        input[at] = changed;
        add(input);
      }
    }
  }
  const std::string first(FastHasher64::kStripe, 'a');
  const std::string second(FastHasher64::kStripe, 'b');
  add(first + second);
  add(second + first);
}

TEST(FastHash64, PiecesHashLikeTheirConcatenation) {
  const std::string whole = byte_run(1283);
  const std::string_view view(whole);
  const std::uint64_t expected = fast_hash64(whole);
  // Every split into two pieces, and three pieces with an empty one between.
  for (std::size_t split = 0; split <= whole.size(); ++split) {
    FastHasher64 two;
    two.write(view.substr(0, split));
    two.write(view.substr(split));
    ASSERT_EQ(two.finish(), expected) << split;

    FastHasher64 three;
    three.write(view.substr(0, split / 2));
    three.write("");
    three.write(view.substr(split / 2, split - split / 2));
    three.write(view.substr(split));
    ASSERT_EQ(three.finish(), expected) << split;
  }
  // Byte by byte, and reading the value part-way leaves the hasher as it was.
  FastHasher64 bytes;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    bytes.write(view.substr(i, 1));
    if (i == 100) {
      EXPECT_EQ(bytes.finish(), fast_hash64(whole.substr(0, 101)));
    }
  }
  EXPECT_EQ(bytes.finish(), expected);
}

}  // namespace
}  // namespace kel::core
