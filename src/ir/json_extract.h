// JSON extraction from model text: the candidate text of one JSON array or
// object inside a reply that may wrap it in a Markdown fence or prose.
//
// These return a copy of the piece to hand to a JSON reader, or none; they do
// not parse or validate. `extract_balanced` takes the first `open` byte and
// scans to its matching `close` byte, skipping brackets inside double-quoted
// strings; only that first opening byte is tried. Positions are bytes; all
// markers are ASCII, so cuts fall on character boundaries.
// Thread safety: pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::ir {

std::optional<std::string> extract_json_array(std::string_view text);
std::optional<std::string> extract_json_object(std::string_view text);
std::optional<std::string> extract_balanced(std::string_view text, char open, char close);

}  // namespace kel::ir
