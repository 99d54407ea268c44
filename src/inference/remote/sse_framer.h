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
    // One byte inside a line, all that byte-sized reads bring between line ends, is taken here.
    if (piece.size() == 1 && completed_.empty() && !after_cr_ && piece[0] != '\r' &&
        piece[0] != '\n' && text_.size() - pending_begin_ < kMaxPendingBlockBytes) {
      text_.push_back(piece[0]);
      line_empty_ = false;
      return std::span<const std::string_view>();
    }
    return push_lines(piece);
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

  std::string text_;               // blocks completed by the last push, then the unfinished one
  std::size_t pending_begin_ = 0;  // where the unfinished block starts in `text_`
  std::vector<Completed> completed_;
  std::vector<std::string> repaired_;  // lossy decodings of blocks with invalid bytes
  std::vector<std::string_view> views_;
  bool line_empty_ = true;  // no character since the last line end
  bool after_cr_ = false;   // the last byte was a CR: an LF right after it belongs to it
};

}  // namespace kel::inference::remote
