// Random identifiers: UUID version 4 and the short ids cut from it.
//
// The random bytes come from a process-wide `RandomSource`, the operating
// system's (getrandom) unless a test installs another one with
// `ScopedRandomSource`. Generation cannot fail and is thread-safe; guards must
// be released in reverse order of installation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::uint8_t* bytes, std::size_t count) = 0;
};

// Installs a source for the lifetime of the guard; the source must outlive it
// and be safe to call from any thread that draws ids meanwhile.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};

using Uuid = std::array<std::uint8_t, 16>;

// 122 random bits with the version (4) and variant (10) bits set.
Uuid new_uuid_v4_bytes();

// The 36-character lower-case hyphenated text, 8-4-4-4-12 digits.
std::string uuid_text(const Uuid& uuid);
std::string new_uuid_v4();

// 12 lower-case hexadecimal digits: the start of a new UUID v4 before its
// version digit, so all 48 bits are random.
std::string new_action_id();

// The first 10 characters of a new UUID v4 text: 8 digits, a hyphen, 1 digit.
std::string new_task_id();

}  // namespace kel::core
