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
    if (text && !text->empty()) {
      text->append("\n\n").append(s->content);
    } else {
      text = s->content;
    }
  }
  return text;
}

std::vector<json::Value> named_function_tools(const std::vector<json::Value>& tools,
                                              std::string_view schema_key) {
  std::vector<json::Value> out;
  for (const json::Value& tool : tools) {
    const json::Value* function = member(&tool, "function");
    const json::Value* described = function != nullptr ? function : &tool;
    const json::Value* name = member(described, "name");
    if (name == nullptr) continue;
    const json::Value* parameters = member(described, "parameters");
    json::Value entry = {
        {"name", *name},
        {"description", std::string(text_member(described, "description").value_or(""))}};
    entry[std::string(schema_key)] =
        parameters != nullptr ? *parameters : json::Value{{"type", "object"}};
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace kel::inference::remote
