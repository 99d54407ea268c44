/*
 * Holds the helpers that build an error from a reader's message, merge system texts and look up
 * the parts of a tool definition.
 */
#include "inference/remote/provider_json.h"

namespace kel::inference::remote {

InferenceError unreadable_reply(std::string_view reader_error) {
  return InferenceError::inference("parse response: " + std::string(reader_error));
}

std::optional<std::string> system_text_with_messages(std::optional<std::string_view> system,
                                                     std::span<const formats::Message> messages) {
  std::optional<std::string> text;
  if (system) text.emplace(*system);
  for (const auto& message : messages) {
    const auto* s = std::get_if<formats::SystemMessage>(&message);
    if (s == nullptr) continue;
    // An empty text is replaced, so no blank line leads the result: "" and "A" give "A", then "B"
    // gives "A\n\nB".
    if (text && !text->empty()) {
      text->append("\n\n").append(s->content);
    } else {
      text = s->content;
    }
  }
  return text;
}

std::optional<NamedFunction> named_function(const json::Value& tool) {
  const json::Value* function = member(&tool, "function");
  // A "function" member that is no object still wins over the definition itself, and the result is
  // then none. The pointers and the description look into `tool`, which must outlive them.
  const json::Value* described = function != nullptr ? function : &tool;
  const json::Value* name = member(described, "name");
  if (name == nullptr) return std::nullopt;
  return NamedFunction{name, text_member(described, "description").value_or(""),
                       member(described, "parameters")};
}

}  // namespace kel::inference::remote
