#include "inference/remote/sse_framer.h"

#include <algorithm>
#include <cstring>

#include "core/unicode.h"
#include "core/utf8.h"

namespace kel::inference::remote {

namespace {

constexpr std::size_t kMinRoom = 256;  // the buffer's first size

// The first CR or LF of a piece at or after a position, found with memchr, one byte value at a
// time. Each value's last match is kept: a position only grows, so a match still ahead stays the
// next one, and every byte is scanned at most once per value whatever the line ends (a short
// rest is scanned up to its first line end only).
class LineEndFinder {
 public:
  explicit LineEndFinder(std::string_view piece) : piece_(piece) {}
  std::size_t next(std::size_t pos) {
    // A short rest is scanned directly: two library calls would cost more than its bytes.
    if (piece_.size() - pos <= kShortRest) {
      for (std::size_t i = pos; i < piece_.size(); ++i) {
        if (piece_[i] == '\r' || piece_[i] == '\n') return i;
      }
      return std::string_view::npos;
    }
    return std::min(next_of('\r', cr_, pos), next_of('\n', lf_, pos));
  }

 private:
  std::size_t next_of(char c, std::size_t& cached, std::size_t pos) {
    if (cached != kUnknown && (cached == std::string_view::npos || cached >= pos)) return cached;
    const void* hit = std::memchr(piece_.data() + pos, c, piece_.size() - pos);
    cached = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - piece_.data())
                 : std::string_view::npos;
    return cached;
  }

  static constexpr std::size_t kShortRest = 16;
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view piece_;
  std::size_t cr_ = kUnknown, lf_ = kUnknown;
};

}  // namespace

void SseFramer::append(const char* bytes, std::size_t count) {
  if (text_.size() - size_ < count)
    text_.resize(std::max({size_ + count, 2 * text_.size(), kMinRoom}));
  std::memcpy(text_.data() + size_, bytes, count);
  size_ += count;
}

void SseFramer::drop_completed() {
  std::memmove(text_.data(), text_.data() + pending_begin_, size_ - pending_begin_);
  size_ -= pending_begin_;
  pending_begin_ = 0;
  completed_.clear();
  repaired_.clear();
}

void SseFramer::end_line() {
  if (!line_empty_) {
    append("\n", 1);
    line_empty_ = true;
    return;
  }
  if (size_ == pending_begin_) return;  // blank lines between blocks
  const std::string_view block = text().substr(pending_begin_);
  std::size_t repaired = kValid;
  if (!core::is_valid_utf8(block)) {
    repaired = repaired_.size();
    repaired_.push_back(core::decode_utf8_lossy(block));
  }
  completed_.push_back({pending_begin_, size_, repaired});
  pending_begin_ = size_;
}

// Built once the push is over: appending may move `text_`.
std::span<const std::string_view> SseFramer::completed_views() {
  views_.clear();
  const std::string_view text = this->text();
  for (const Completed& c : completed_) {
    views_.push_back(c.repaired == kValid ? text.substr(c.begin, c.end - c.begin)
                                          : std::string_view(repaired_[c.repaired]));
  }
  return views_;
}

Result<std::span<const std::string_view>> SseFramer::push_lines(std::string_view piece) {
  byte_limit_ = 0;  // until the push is over (an error leaves it there)
  if (!completed_.empty()) drop_completed();
  LineEndFinder line_ends(piece);
  std::size_t pos = 0;
  while (pos < piece.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (piece[pos] == '\n') {
        ++pos;
        continue;
      }
    }
    const std::size_t stop = line_ends.next(pos);
    const std::size_t run_end = stop == std::string_view::npos ? piece.size() : stop;
    if (run_end > pos) {
      append(piece.data() + pos, run_end - pos);
      line_empty_ = false;
    }
    if (size_ - pending_begin_ > kMaxPendingBlockBytes) {
      return Err("stream event exceeds " + std::to_string(kMaxPendingBlockBytes) + " bytes");
    }
    if (stop == std::string_view::npos) break;
    after_cr_ = piece[stop] == '\r';
    end_line();
    pos = stop + 1;
  }
  byte_limit_ = std::min(text_.size(), pending_begin_ + kMaxPendingBlockBytes);
  return completed_views();
}

}  // namespace kel::inference::remote
