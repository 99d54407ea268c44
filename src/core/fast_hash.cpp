#include "core/fast_hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kel::core {

namespace {

// Odd constants, so that multiplying by one is a bijection on 64-bit words.
constexpr std::uint64_t kPrime1 = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kPrime2 = 0xbf58476d1ce4e5b9ull;
constexpr std::uint64_t kPrime3 = 0x94d049bb133111ebull;
constexpr std::uint64_t kPrime4 = 0xd6e8feb86659fd93ull;

std::uint64_t word_at(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// A bijection of `word` for a fixed lane and of the lane for a fixed word.
std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
  return std::rotl(lane + word * kPrime2, 31) * kPrime1;
}

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 30;
  h *= kPrime2;
  h ^= h >> 27;
  h *= kPrime3;
  return h ^ (h >> 31);
}

}  // namespace

FastHasher64::FastHasher64() : lanes_{kPrime1, kPrime2, kPrime3, kPrime4} {}

void FastHasher64::absorb(Lanes& lanes, const std::uint8_t* bytes, std::size_t stripes) {
  // The lanes stay in registers: four independent chains per stripe.
  std::uint64_t a = lanes[0], b = lanes[1], c = lanes[2], d = lanes[3];
  for (const std::uint8_t* end = bytes + stripes * kStripe; bytes != end; bytes += kStripe) {
    a = round(a, word_at(bytes));
    b = round(b, word_at(bytes + 8));
    c = round(c, word_at(bytes + 16));
    d = round(d, word_at(bytes + 24));
  }
  lanes = {a, b, c, d};
}

void FastHasher64::write(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;
  total_length_ += count;
  if (pending_length_ != 0) {
    const std::size_t taken = std::min(count, kStripe - pending_length_);
    std::memcpy(pending_.data() + pending_length_, bytes, taken);
    pending_length_ += taken;
    bytes += taken;
    count -= taken;
    if (pending_length_ < kStripe) return;
    absorb(lanes_, pending_.data(), 1);
    pending_length_ = 0;
  }
  absorb(lanes_, bytes, count / kStripe);
  pending_length_ = count % kStripe;
  std::memcpy(pending_.data(), bytes + count - pending_length_, pending_length_);
}

void FastHasher64::write(std::string_view bytes) {
  write(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::uint64_t FastHasher64::finish() const {
  Lanes lanes = lanes_;
  if (pending_length_ != 0) {
    std::array<std::uint8_t, kStripe> last{};
    std::memcpy(last.data(), pending_.data(), pending_length_);
    absorb(lanes, last.data(), 1);
  }
  // Each step is a bijection of the lane it takes, whatever the others hold.
  std::uint64_t h = kPrime4 ^ (total_length_ * kPrime3);
  for (const std::uint64_t lane : lanes) h = std::rotl(h ^ lane, 27) * kPrime1 + kPrime4;
  return mix(h);
}

std::uint64_t fast_hash64(std::string_view bytes) {
  FastHasher64 hasher;
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace kel::core
