// FrameBuffer: splits the browser's reply stream into frames.
//
// On the DevTools pipe every message is one JSON text followed by a NUL
// byte. Bytes are appended as they arrive; `next` hands out each complete
// frame once, in order. Only bytes not yet searched are scanned for the NUL,
// so a reply of many megabytes that arrives in small pieces costs one pass.
// Thread safety: a single-owner value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kel::browser::devtools {

class FrameBuffer {
 public:
  void append(std::string_view bytes) { data_.append(bytes); }
  // The next complete frame without its NUL, or nullopt when none is whole.
  std::optional<std::string> next();
  // Bytes held that belong to no complete frame yet.
  std::size_t pending() const { return data_.size() - start_; }

 private:
  std::string data_;
  std::size_t start_ = 0;    // where the next frame begins
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no NUL
};

}  // namespace kel::browser::devtools
