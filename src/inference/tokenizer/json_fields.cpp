/*
 * Reads optional members with a type check and works out how large a token id may be. The readers
 * go through present_member, so absent and null are treated alike, and a wrong type comes back as
 * an error value for the caller to pass on.
 */
#include "inference/tokenizer/json_fields.h"

#include <algorithm>
#include <cstdint>

namespace kel::inference {
namespace {

// The result points into object, so it must not outlive it. A non-object has no members and gives
// nullptr.
const json::Value* present_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string wrong_type(std::string_view owner, const char* key, const char* type) {
  return std::string(owner) + " member " + key + " is not a " + type;
}

}  // namespace

uint32_t token_id_limit(const json::Value& root) {
  // A missing or mistyped list counts as zero here and is not reported. Three vocabulary entries
  // and one added token give 2 * 4 + 256 = 264, so 263 is the highest id accepted.
  uint64_t tokens = 0;
  if (const json::Value* added = present_member(root, "added_tokens"); added && added->is_array())
    tokens += added->size();
  const json::Value* model = present_member(root, "model");
  if (const json::Value* vocab = model ? present_member(*model, "vocab") : nullptr;
      vocab && vocab->is_object())
    tokens += vocab->size();
  // A file is at most 512 MiB, so this never comes near the 32-bit range.
  return static_cast<uint32_t>(std::min<uint64_t>(2 * tokens + 256, UINT32_MAX));
}

std::string token_id_out_of_range(const std::string& what, uint64_t id, uint32_t limit) {
  return what + " has id " + std::to_string(id) + ", beyond the " + std::to_string(limit) +
         " ids this file may use";
}

Result<bool> bool_member(const json::Value& object, const char* key, bool fallback,
                         std::string_view owner) {
  const json::Value* v = present_member(object, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return Err(wrong_type(owner, key, "boolean"));
  return v->get<bool>();
}

Result<std::string> string_member(const json::Value& object, const char* key, std::string fallback,
                                  std::string_view owner) {
  const json::Value* v = present_member(object, key);
  if (!v) return fallback;
  if (!v->is_string()) return Err(wrong_type(owner, key, "string"));
  return v->get<std::string>();
}

}  // namespace kel::inference
