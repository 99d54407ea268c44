/*
 * Hashes a byte stream in 8-byte little-endian blocks. Bytes that do not fill a block wait in the
 * tail between writes, which is why the way the input is split does not change the result.
 * Finishing works on a copy of the state, so more bytes may follow.
 */
#include "core/siphash.h"

#include <bit>
#include <cstring>

namespace kel::core {

void SipHasher13::State::round() {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

void SipHasher13::State::absorb(std::uint64_t block) {
  v3 ^= block;
  round();
  v0 ^= block;
}

// Each key goes into two of the four words, so zero keys still leave a non-zero starting state.
SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : state_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull} {}

void SipHasher13::push_byte(std::uint8_t byte) {
  tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_length_);
  if (++tail_length_ == 8) {
    state_.absorb(tail_);
    tail_ = 0;
    tail_length_ = 0;
  }
}

// With 3 bytes in the tail and 20 given, 5 complete the old block, 8 are absorbed directly and 7
// stay in the tail. The length is counted here, not in `push_byte`.
void SipHasher13::write(const std::uint8_t* bytes, std::size_t count) {
  total_length_ += count;
  std::size_t i = 0;
  while (tail_length_ != 0 && i < count) push_byte(bytes[i++]);
  // Whole blocks straight from the input: the same blocks, read eight bytes at a time.
  for (; count - i >= 8; i += 8) {
    std::uint64_t block = 0;
    std::memcpy(&block, bytes + i, sizeof block);
    if constexpr (std::endian::native == std::endian::big) block = __builtin_bswap64(block);
    state_.absorb(block);
  }
  while (i < count) push_byte(bytes[i++]);
}

void SipHasher13::write(std::string_view bytes) {
  write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void SipHasher13::write_u8(std::uint8_t byte) {
  write(&byte, 1);
}

void SipHasher13::write_u64_le(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write(bytes, sizeof bytes);
}

void SipHasher13::write_str(std::string_view text) {
  write(text);
  write_u8(0xFF);
}

std::uint64_t SipHasher13::finish() const {
  // The tail holds at most 7 bytes, so the top byte is free for the total length modulo 256.
  const std::uint64_t last = tail_ | (total_length_ << 56);
  State state = state_;
  state.absorb(last);
  state.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t siphash13(std::string_view bytes) {
  SipHasher13 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace kel::core
