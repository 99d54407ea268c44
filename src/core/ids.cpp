#include "core/ids.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kel::core {

namespace {

class OperatingSystemRandom : public RandomSource {
 public:
  void fill(std::uint8_t* bytes, std::size_t count) override {
    while (count > 0) {
      const ssize_t got = getrandom(bytes, count, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Without the kernel's generator no identifier can be made safely.
        std::fputs("getrandom failed: no source of random bytes\n", stderr);
        std::abort();
      }
      bytes += got;
      count -= static_cast<std::size_t>(got);
    }
  }
};

OperatingSystemRandom operating_system_random;
std::atomic<RandomSource*> installed_source{&operating_system_random};

}  // namespace

ScopedRandomSource::ScopedRandomSource(RandomSource& source)
    : previous_(installed_source.exchange(&source, std::memory_order_acq_rel)) {}

ScopedRandomSource::~ScopedRandomSource() {
  installed_source.store(previous_, std::memory_order_release);
}

Uuid new_uuid_v4_bytes() {
  Uuid uuid;
  installed_source.load(std::memory_order_acquire)->fill(uuid.data(), uuid.size());
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  return uuid;
}

std::string uuid_text(const Uuid& uuid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[uuid[i] >> 4]);
    text.push_back(kHex[uuid[i] & 0xF]);
  }
  return text;
}

std::string new_uuid_v4() {
  return uuid_text(new_uuid_v4_bytes());
}

std::string new_action_id() {
  const std::string text = new_uuid_v4();
  return text.substr(0, 8) + text.substr(9, 4);
}

std::string new_task_id() {
  return new_uuid_v4().substr(0, 10);
}

}  // namespace kel::core
