// The conversation sections of a context, read from the conversation layer
// (Turn and Summary nodes; a turn's key is its speaker's role):
// - "## Recent Context": the newest turns that fit the conversation budget
//   once interruptions, exploratory side-talk and scoped turns are removed,
//   preceded by as many older summaries as still fit;
// - "## Known Unknowns": distinct open points (uncertainty phrases, or a "?"
//   with a question word) of non-system, non-assistant turns.
// Both only read the engine; none when there is nothing to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "memgine/memgine.h"

namespace kel::memgine {

std::optional<std::string> recent_context_section(const Memgine& memgine,
                                                  std::uint64_t conversation_budget);
std::optional<std::string> known_unknowns_section(const Memgine& memgine);

}  // namespace kel::memgine
