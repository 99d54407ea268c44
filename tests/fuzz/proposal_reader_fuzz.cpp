// Fuzz target of proposal reading: any bytes, read as one proposal and as a list of proposals,
// must give the proposals or an error text, never a crash, an abort or a hang. A proposal that
// reads must write a text that reads back and writes the same again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "formats/proposal_json.h"

using namespace kel::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto proposal = parse_action_proposal_json(text)) {
    const std::string written = write_action_proposal_json(*proposal);
    auto again = parse_action_proposal_json(written);
    if (!again || write_action_proposal_json(*again) != written) __builtin_trap();
  }
  if (auto proposals = parse_action_proposals_json(text)) {
    for (const auto& p : *proposals) (void)write_action_proposal_json(p);
  }
  return 0;
}
