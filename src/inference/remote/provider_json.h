// Reading provider replies leniently: a member that is missing or of an unexpected type reads as
// its neutral value (no member, empty text, 0), so only a body that is not JSON, or that lacks
// the answer itself, is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "formats/message.h"
#include "inference/inference_error.h"

namespace kel::inference::remote {

// The member `key` of an object; null when `value` is no object or lacks it.
inline const json::Value* member(const json::Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The text of a string member; none for a missing member or another type.
inline std::optional<std::string_view> text_member(const json::Value* value, std::string_view key) {
  const json::Value* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

// A token count or index: a non-negative integer member, else 0.
inline std::uint64_t count_member(const json::Value* value, std::string_view key) {
  const json::Value* m = member(value, key);
  return m != nullptr && m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
}

// The members of an object as tool-call arguments, their values moved out of it; empty for
// anything else (and for none).
inline std::map<std::string, json::Value> object_members(json::Value* value) {
  std::map<std::string, json::Value> members;
  if (value == nullptr || !value->is_object()) return members;
  for (auto it = value->begin(); it != value->end(); ++it) {
    members.emplace(it.key(), std::move(it.value()));
  }
  return members;
}

// A tool call's arguments as a JSON object value.
inline json::Value arguments_object(const std::map<std::string, json::Value>& arguments) {
  json::Value object = json::Value::object();
  for (const auto& [key, value] : arguments) object[key] = value;
  return object;
}

// The error of a reply body that is not JSON.
InferenceError unreadable_reply(std::string_view reader_error);

// A temperature that is to be sent: zero or greater (NaN is not).
inline bool temperature_is_sent(double temperature) {
  return temperature >= 0;
}

// The system text for protocols that carry it outside the messages: the given text with every
// system message folded in (joined to a non-empty text with a blank line, else replacing it).
std::optional<std::string> system_text_with_messages(std::optional<std::string_view> system,
                                                     std::span<const formats::Message> messages);

// A tool definition as a named function {"description", "name", <schema>}: its function
// description is its "function" member when it has one, else the definition itself; none without
// a "name". "description" is its text or "", the schema its "parameters" or {"type": "object"}.
struct NamedFunction {
  const json::Value* name;
  std::string_view description;
  const json::Value* parameters;  // none: {"type": "object"}
};
std::optional<NamedFunction> named_function(const json::Value& tool);

}  // namespace kel::inference::remote
