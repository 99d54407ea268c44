// Checked reading of tokenizer.json. A tokenizer file is untrusted input: a member present with
// the wrong type fails the load with a text naming it ("{owner} member {key} is not a boolean"),
// never a JSON library exception, and token ids are bounded by what the file defines.
#pragma once

#include <string>
#include <string_view>

#include "core/json/value.h"
#include "core/result.h"

namespace kel::inference {

// The boolean member `key` of `object`, or `fallback` when it is absent or null.
Result<bool> bool_member(const json::Value& object, const char* key, bool fallback,
                         std::string_view owner);
// The string member `key` of `object`, or `fallback` when it is absent or null.
Result<std::string> string_member(const json::Value& object, const char* key, std::string fallback,
                                  std::string_view owner);

// The bound on token ids: twice the number of tokens the file defines (vocabulary entries plus
// added tokens), plus 256. Ids index tables, so they must be dense enough that those tables stay
// proportional to the file; real files number their tokens from 0 without gaps.
uint32_t token_id_limit(const json::Value& root);
// "{what} has id {id}, beyond the {limit} ids this file may use".
std::string token_id_out_of_range(const std::string& what, uint64_t id, uint32_t limit);

}  // namespace kel::inference
