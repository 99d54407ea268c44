// A fast 64-bit hash for telling whether content changed: four 64-bit lanes,
// each taking one little-endian word of every 32-byte stripe through a
// multiply-rotate-multiply round, a zero-padded last stripe, and a finalizer
// that folds the lanes and the byte count into one value and mixes it.
//
// Guarantees:
// - The value depends only on the bytes, not on how they were split into
//   writes, nor on the machine's byte order; it is the same in every run.
// - Two inputs of equal length that differ only within one aligned 8-byte
//   word always hash differently (every step from the word to the value is a
//   bijection), so changing any single byte always changes the value.
// - It is not keyed and not collision-resistant: it must never stand for a
//   value chosen by someone else (cache keys, stored fingerprints use
//   SipHash or SHA-256). It is for comparing one file with itself over time.
//
// The hasher is a plain value: feed it bytes in any number of pieces and read
// `finish()` at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::core {

class FastHasher64 {
 public:
  static constexpr std::size_t kStripe = 32;

  FastHasher64();

  void write(const std::uint8_t* bytes, std::size_t count);
  void write(std::string_view bytes);

  std::uint64_t finish() const;

 private:
  using Lanes = std::array<std::uint64_t, 4>;
  // Takes `stripes` whole stripes from `bytes` into `lanes`.
  static void absorb(Lanes& lanes, const std::uint8_t* bytes, std::size_t stripes);

  Lanes lanes_;
  std::array<std::uint8_t, kStripe> pending_{};  // the start of a stripe not yet whole
  std::size_t pending_length_ = 0;
  std::uint64_t total_length_ = 0;
};

// FastHasher64 of `bytes` in one piece.
std::uint64_t fast_hash64(std::string_view bytes);

}  // namespace kel::core
