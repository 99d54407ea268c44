#include "core/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::core {
namespace {

std::string all_bytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

// Expected values: CPython 3.11's hash() of the same bytes, which is
// SipHash-1-3 keyed by the hash secret (all zero under PYTHONHASHSEED=0; under
// PYTHONHASHSEED=1 the keys below).
TEST(SipHash13, MatchesReferenceValuesForBothKeyings) {
  const struct {
    std::string input;
    std::uint64_t zero_keys;
    std::uint64_t seed_one_keys;
  } cases[] = {
      {"a", 0x407448d2b89b1813, 0xd6300bc9f7cc0e73},
      {"abc", 0xc03bc3a0042630f2, 0xbf3a636edf177675},
      {"abcdefg", 0x6db12aae9070f506, 0x2cc75771f0205010},
      {"abcdefgh", 0x3f7b849c0b8e35ea, 0xfd3011ff3947e7f4},
      {"abcdefghi", 0xf89b34a3d11eb6e5, 0x6d3c39f07e99250c},
      {"hello world, this is longer than sixteen", 0x62dcfa9662971d6b, 0xd19d8f0139e0a282},
      {all_bytes(), 0x31ae646afba70308, 0x29b2ed382b263024},
      {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac", 0x30eb17e7d5e1509a, 0xf88ee466e7c418a7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(c.input), c.zero_keys) << c.input;
    SipHasher13 keyed(0xaed66ce184be2329, 0xebe9bbf1f1499052);
    keyed.write(c.input);
    EXPECT_EQ(keyed.finish(), c.seed_one_keys) << c.input;
  }
}

TEST(SipHash13, PiecesHashLikeTheirConcatenation) {
  // Empty input and typed writes: values of the Rust standard library's
  // default hasher, which is SipHash-1-3 with zero keys.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cu);
  SipHasher13 pieces;
  pieces.write("abc");
  pieces.write("defghij");
  pieces.write_u64_le(1234567890123);
  EXPECT_EQ(pieces.finish(), 0xf8d851f7e22fbc12u);

  SipHasher13 text;
  text.write_str(R"({"path":"x"})");
  EXPECT_EQ(text.finish(), 0x7b168a5f848f79b9u);
  const std::string whole = all_bytes();
  for (std::size_t split : {1u, 7u, 8u, 9u, 100u}) {
    SipHasher13 hasher;
    hasher.write(std::string_view(whole).substr(0, split));
    EXPECT_EQ(hasher.finish(), siphash13(whole.substr(0, split)));
    hasher.write(std::string_view(whole).substr(split));
    EXPECT_EQ(hasher.finish(), 0x31ae646afba70308u) << split;
  }
}

}  // namespace
}  // namespace kel::core
