// Reading chosen members of a provider's JSON text without building a value of it.
//
// The whole text goes through the shared JSON reader, value by value, so a text is accepted or
// refused exactly as `json::parse_value` would take it (syntax, strings, numbers, nesting depth,
// trailing characters); only the members a decoder asks for are kept. Members read leniently,
// as provider_json.h reads them from a parsed value: a value of another type reads as the
// neutral one (no text, a count of 0, an object or array without members), and the decoder
// resets what a member holds when it meets it, so of a repeated key the last one counts. Pure;
// nothing is allocated beyond the texts kept (and keys or escaped strings too long to be held
// inline).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/deserializer.h"
#include "formats/inference_result.h"

namespace kel::inference::remote {

using MemberFn = json::FnRef<json::ReadStatus(std::string_view key, json::Deserializer&)>;
using ElementFn = json::FnRef<json::ReadStatus(std::size_t position, json::Deserializer&)>;

// Reads one value of any kind, keeping nothing.
json::ReadStatus skip_value(json::Deserializer& de);

// A string value into `out`; any other value leaves it empty.
json::ReadStatus read_text(json::Deserializer& de, std::optional<std::string>& out);

// A token count or index into `out`: a non-negative integer, else 0.
json::ReadStatus read_count(json::Deserializer& de, std::uint64_t& out);

// An object's members, each handed with its key to `member`, which reads its value (with one of
// these functions); a value of any other kind is skipped.
json::ReadStatus read_object(json::Deserializer& de, MemberFn member);

// An array's elements, each handed with its position to `element`, which reads it; a value of
// any other kind is skipped.
json::ReadStatus read_array(json::Deserializer& de, ElementFn element);

// The counts named `first_key` and `second_key` of an object, as a usage object carries its
// token counts: each 0 when missing, both 0 for a value of any other kind.
json::ReadStatus read_counts(json::Deserializer& de, std::string_view first_key,
                             std::uint64_t& first, std::string_view second_key,
                             std::uint64_t& second);

// The names of a usage object's token counts in one protocol.
struct TokenUsageKeys {
  std::string_view prompt, completion, total;
};

// The token counts of a usage object into `usage`: each 0 when missing, all 0 for a value of any
// other kind.
json::ReadStatus read_token_usage(json::Deserializer& de, const TokenUsageKeys& keys,
                                  formats::TokenUsage& usage);

// Reads `text` as one JSON value (whitespace around it allowed) with `read`; the error is the
// first one in reading order, the one `json::parse_value` reports for the same text.
json::ReadStatus read_whole(std::string_view text,
                            json::FnRef<json::ReadStatus(json::Deserializer&)> read);

// Whether `text` is one JSON value that `read` read in full.
bool read_whole_text(std::string_view text,
                     json::FnRef<json::ReadStatus(json::Deserializer&)> read);

}  // namespace kel::inference::remote
