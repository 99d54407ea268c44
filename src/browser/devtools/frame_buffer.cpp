/*
 * Cuts NUL-terminated frames out of a growing byte buffer, moving start_ past each frame and
 * remembering in scanned_ how far a search without a hit got.
 */
#include "browser/devtools/frame_buffer.h"

#include <cstring>

namespace kel::browser::devtools {

std::optional<std::string> FrameBuffer::next() {
  const std::size_t from = start_ + scanned_;
  const void* hit =
      from < data_.size() ? std::memchr(data_.data() + from, '\0', data_.size() - from) : nullptr;
  if (hit == nullptr) {
    scanned_ = data_.size() - start_;
    return std::nullopt;
  }
  const std::size_t end = static_cast<const char*>(hit) - data_.data();
  std::string frame = data_.substr(start_, end - start_);
  start_ = end + 1;
  scanned_ = 0;
  // Drop consumed bytes once they dominate, so the buffer does not grow.
  if (start_ == data_.size()) {
    data_.clear();
    start_ = 0;
  } else if (start_ > (1u << 16) && start_ * 2 > data_.size()) {
    // With start_ at 70000 of 100000 bytes, both tests hold and only the 30000 unread bytes are
    // moved.
    data_.erase(0, start_);
    start_ = 0;
  }
  return frame;
}

}  // namespace kel::browser::devtools
