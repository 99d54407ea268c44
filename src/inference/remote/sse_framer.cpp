#include "inference/remote/sse_framer.h"

#include "core/json/utf8.h"
#include "core/unicode.h"

namespace kel::inference::remote {

void SseFramer::end_line(std::vector<std::string>& blocks) {
  if (!line_empty_) {
    pending_.push_back('\n');
    line_empty_ = true;
    return;
  }
  if (pending_.empty()) return;  // blank lines between blocks
  if (json::is_valid_utf8(pending_)) {
    blocks.push_back(std::move(pending_));
  } else {
    blocks.push_back(core::decode_utf8_lossy(pending_));
  }
  pending_.clear();
}

Result<std::vector<std::string>> SseFramer::push(std::string_view piece) {
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (piece[pos] == '\n') {
        ++pos;
        continue;
      }
    }
    const std::size_t stop = piece.find_first_of("\r\n", pos);
    const std::size_t run_end = stop == std::string_view::npos ? piece.size() : stop;
    if (run_end > pos) {
      pending_.append(piece.substr(pos, run_end - pos));
      line_empty_ = false;
    }
    if (pending_.size() > kMaxPendingBlockBytes) {
      return Err("stream event exceeds " + std::to_string(kMaxPendingBlockBytes) + " bytes");
    }
    if (stop == std::string_view::npos) break;
    after_cr_ = piece[stop] == '\r';
    end_line(blocks);
    pos = stop + 1;
  }
  return blocks;
}

}  // namespace kel::inference::remote
