// Cuts a server-sent event body, as it arrives in arbitrary pieces, into event blocks.
//
// A block ends at a blank line, whatever the line ends are written with ("\n", "\r\n" or "\r",
// also mixed); a CR at the end of one piece waits for the next to see whether an LF follows.
// Blocks come out with their lines ended by "\n", so `sse_parse_body` reads them, and decoded
// as UTF-8 over the whole block: a character split between two pieces is carried over, only
// invalid bytes become U+FFFD. Framing is linear in the body's length. The text of an
// unfinished block is bounded; beyond `kMaxPendingBlockBytes` the stream is refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kel::inference::remote {

inline constexpr std::size_t kMaxPendingBlockBytes = std::size_t{1} << 20;

class SseFramer {
 public:
  // The blocks completed by `piece`, in order; an error once a block grows past the bound.
  Result<std::vector<std::string>> push(std::string_view piece);

 private:
  void end_line(std::vector<std::string>& blocks);

  std::string pending_;     // the unfinished block, lines ended by "\n"
  bool line_empty_ = true;  // no character since the last line end
  bool after_cr_ = false;   // the last byte was a CR: an LF right after it belongs to it
};

}  // namespace kel::inference::remote
