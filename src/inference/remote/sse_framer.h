// Cuts a server-sent event body, as it arrives in arbitrary pieces, into event blocks.
//
// A block ends at a blank line, whatever the line ends are written with ("\n", "\r\n" or "\r",
// also mixed); a CR at the end of one piece waits for the next to see whether an LF follows.
// Blocks come out with their lines ended by "\n", so `sse_parse_block` reads them, and decoded
// as UTF-8 over the whole block: a character split between two pieces is carried over, only
// invalid bytes become U+FFFD. Framing is linear in the body's length, and once its buffers have
// grown to the longest block the framer allocates nothing more (only a block holding invalid
// bytes costs its repaired copy). The text of an unfinished block is bounded; beyond
// `kMaxPendingBlockBytes` the stream is refused.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kel::inference::remote {

inline constexpr std::size_t kMaxPendingBlockBytes = std::size_t{1} << 20;

class SseFramer {
 public:
  // The blocks completed by `piece`, in order, valid until the next push; an error once a block
  // grows past the bound.
  Result<std::span<const std::string_view>> push(std::string_view piece) {
    if (piece.size() == 1 && take_byte(piece[0])) return std::span<const std::string_view>();
    return push_lines(piece);
  }

  // One byte of a byte-sized read, taken at the cost of its append unless it may end a block:
  // true when `c` was so taken (it completes nothing), false when it is to be pushed (the end of
  // a blank line, or no room left in the buffer or below the bound). The blocks of the last
  // push stay in the buffer until a push drops them.
  bool take_byte(char c) {
    if (size_ >= byte_limit_) return false;
    if (c != '\r' && c != '\n') {
      text_[size_++] = c;
      line_empty_ = false;
      after_cr_ = false;
      return true;
    }
    if (c == '\n' && after_cr_) {  // the LF of a CRLF
      after_cr_ = false;
      return true;
    }
    if (line_empty_) return false;
    text_[size_++] = '\n';
    line_empty_ = true;
    after_cr_ = c == '\r';
    return true;
  }

 private:
  struct Completed {
    std::size_t begin, end;  // in `text_`
    std::size_t repaired;    // index in `repaired_`, or `kValid`
  };
  static constexpr std::size_t kValid = static_cast<std::size_t>(-1);

  Result<std::span<const std::string_view>> push_lines(std::string_view piece);
  void drop_completed();
  void end_line();
  std::span<const std::string_view> completed_views();
  std::string_view text() const { return {text_.data(), size_}; }
  void append(const char* bytes, std::size_t count);

  // The blocks completed by the last push, then the unfinished one: the first `size_` bytes of
  // `text_`, whose whole length is room to append to. `take_byte` appends below `byte_limit_`,
  // the end of that room or the pending bound, whichever comes first (set by each push).
  std::vector<char> text_;
  std::size_t size_ = 0;
  std::size_t byte_limit_ = 0;
  std::size_t pending_begin_ = 0;  // where the unfinished block starts in `text_`
  std::vector<Completed> completed_;
  std::vector<std::string> repaired_;  // lossy decodings of blocks with invalid bytes
  std::vector<std::string_view> views_;
  bool line_empty_ = true;  // no character since the last line end
  bool after_cr_ = false;   // the last byte was a CR: an LF right after it belongs to it
};

}  // namespace kel::inference::remote
