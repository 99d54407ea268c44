// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds, 64-bit result. With both keys 0 it is the hash of the system's
// cache keys and content fingerprints.
//
// The hasher is a plain value: feed it bytes in any number of pieces (the
// result depends only on their concatenation) and read `finish()` at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kel::core {

class SipHasher13 {
 public:
  explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  void write(const std::uint8_t* bytes, std::size_t count);
  void write_u8(std::uint8_t byte);
  void write_u64_le(std::uint64_t value);
  // The bytes of a text followed by one byte 0xFF, so that consecutive texts
  // cannot run into each other.
  void write_str(std::string_view text);

  std::uint64_t finish() const;

 private:
  struct State {
    std::uint64_t v0, v1, v2, v3;
    void round();
    void absorb(std::uint64_t block);  // one compression round
  };

  void push_byte(std::uint8_t byte);

  State state_;
  std::uint64_t tail_ = 0;       // bytes not yet in a whole block, little-endian
  std::size_t tail_length_ = 0;  // 0 to 7
  std::uint64_t total_length_ = 0;
};

// SipHash-1-3 with both keys 0 of `bytes`.
std::uint64_t siphash13(std::string_view bytes);

}  // namespace kel::core
