/*
 * Judges a generation request from the fields it already holds, so neither function needs a
 * tokenizer, a model or a wait.
 */
#include "inference/engine/request_helpers.h"

#include <exception>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/writer.h"
#include "core/saturating.h"

namespace kel::inference {

namespace {

std::uint64_t text_tokens(std::string_view text) {
  // The division drops the remainder: 11 bytes count 2, while an empty text or one of 3 bytes
  // gives 0 and is raised to 1.
  std::uint64_t tokens = text.size() / 4;
  return tokens == 0 ? 1 : tokens;
}

// A tool list that cannot be written (a text that is not UTF-8) counts 1.
std::uint64_t tools_tokens(const std::vector<json::Value>& tools) {
  try {
    return text_tokens(json::to_compact(json::Value(tools)));
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace

std::uint64_t estimate_prompt_tokens(const formats::GenerateRequest& request) {
  std::uint64_t total = text_tokens(request.prompt);
  if (request.context) core::add_saturating(total, text_tokens(*request.context));
  if (request.tools) {
    core::add_saturating(total, tools_tokens(*request.tools));
  }
  return total;
}

bool request_has_image_input(const formats::GenerateRequest& request) {
  // An empty list settles nothing, so the messages are still searched; a request with neither
  // images nor messages is false.
  if (request.images && !request.images->empty()) return true;
  if (!request.messages) return false;
  for (const formats::Message& message : *request.messages) {
    if (std::holds_alternative<formats::UserMultimodalMessage>(message)) return true;
  }
  return false;
}

formats::SynthesizeRequest default_synthesize_request() {
  return {};
}

}  // namespace kel::inference
