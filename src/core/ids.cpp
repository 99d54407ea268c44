#include "core/ids.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/per_process.h"

namespace kel::core {

namespace {

void fill_from_kernel(std::uint8_t* bytes, std::size_t count) {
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

// The kernel's generator, drawn a block at a time per thread: identifiers are
// made for every event, and one system call each was a measurable share of a
// proposal's run.
class OperatingSystemRandom : public RandomSource {
 public:
  void fill(std::uint8_t* bytes, std::size_t count) override {
    thread_local Pool pool;
    // A forked child draws afresh, so that parent and child never hand out the same bytes.
    const std::uint64_t generation = fork_generation();
    if (pool.generation != generation) {
      pool.used = sizeof pool.bytes;
      pool.generation = generation;
    }
    while (count > 0) {
      if (pool.used == sizeof pool.bytes) {
        fill_from_kernel(pool.bytes, sizeof pool.bytes);
        pool.used = 0;
      }
      const std::size_t take = std::min(count, sizeof pool.bytes - pool.used);
      std::memcpy(bytes, pool.bytes + pool.used, take);
      // Bytes handed out are not kept.
      std::memset(pool.bytes + pool.used, 0, take);
      pool.used += take;
      bytes += take;
      count -= take;
    }
  }

 private:
  struct Pool {
    std::uint8_t bytes[512];
    std::size_t used = sizeof bytes;
    std::uint64_t generation = 0;
  };
};

// Never destroyed: worker threads may still make identifiers while the process runs its
// exit-time destructors.
RandomSource& operating_system_random() {
  static auto* source = new OperatingSystemRandom();
  return *source;
}

// The installed source; null stands for the operating system's.
constinit std::atomic<RandomSource*> installed_source{nullptr};

}  // namespace

ScopedRandomSource::ScopedRandomSource(RandomSource& source)
    : previous_(installed_source.exchange(&source, std::memory_order_acq_rel)) {}

ScopedRandomSource::~ScopedRandomSource() {
  installed_source.store(previous_, std::memory_order_release);
}

Uuid new_uuid_v4_bytes() {
  Uuid uuid;
  RandomSource* installed = installed_source.load(std::memory_order_acquire);
  (installed ? *installed : operating_system_random()).fill(uuid.data(), uuid.size());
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
