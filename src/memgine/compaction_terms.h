// The phrases that mark a conversation sentence as worth keeping: they score
// a turn's importance and pick the sentences of a summary made without a
// model. Matched as substrings of the lower-cased text, in this order.
#pragma once

#include <array>
#include <string_view>

namespace kel::memgine {

inline constexpr std::array<std::string_view, 17> kImportancePhrases = {
    "decided", "agreed",   "will",      "should",   "must",       "need to",
    "budget",  "deadline", "plan",      "commit",   "approve",    "reject",
    "choose",  "selected", "confirmed", "assigned", "action item"};

}  // namespace kel::memgine
