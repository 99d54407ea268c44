// The streamed chunk decoders written over a parsed value: the whole data is read into a
// `json::Value` and its members looked up. Slower than the member readers the protocols use,
// and plainly right, so the equivalence tests (and the fuzz target) hold those to it.
#pragma once

#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "inference/remote/protocol_handler.h"
#include "inference/remote/provider_json.h"
#include "inference/remote/stream_events.h"

namespace kel::inference::remote::testing {

// Turns one streamed chunk, in the OpenAI-style or the Anthropic shape, into stream events or an
// end sign. The chunk decoders parse the data once and hand pointers into the parsed value to the
// helpers, which append to one output vector, so the order of the calls is the order of the
// events. A missing member is a null pointer that later lookups accept, which lets them be chained
// without checks between. Data that does not parse gives an empty result instead of an error.
// Nothing is kept from chunk to chunk, so the parts of a tool call are tied together by their
// index alone.
inline void generic_usage_events(const json::Value* usage, std::string_view input_key,
                                 std::string_view output_key, std::vector<StreamEvent>& out) {
  const std::uint64_t input = count_member(usage, input_key);
  const std::uint64_t output = count_member(usage, output_key);
  if (input != 0 || output != 0) out.emplace_back(Usage{input, output});
}

// Text goes out before tool calls whatever the member order in the chunk, and a call's start goes
// out before its arguments, so a consumer has met the call when its first fragment arrives.
inline void generic_openai_delta_events(const json::Value* delta, std::vector<StreamEvent>& out) {
  if (auto text = text_member(delta, "content"); text && !text->empty()) {
    out.emplace_back(TextDelta{std::string(*text)});
  }
  const json::Value* calls = member(delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const json::Value& element : *calls) {
    const std::uint64_t index = count_member(&element, "index");
    const json::Value* function = member(&element, "function");
    if (function == nullptr) continue;
    // A name that is present but empty still starts a call, while empty arguments add nothing:
    // name "f" with arguments "" gives one start and no delta.
    if (auto name = text_member(function, "name")) {
      ToolCallStart start{index, std::nullopt, std::string(*name)};
      if (auto id = text_member(&element, "id")) start.id = std::string(*id);
      out.emplace_back(std::move(start));
    }
    if (auto arguments = text_member(function, "arguments"); arguments && !arguments->empty()) {
      out.emplace_back(ToolCallDelta{index, std::string(*arguments)});
    }
  }
}

inline std::vector<StreamEvent> generic_openai_chunk_events(std::string_view data) {
  std::vector<StreamEvent> out;
  auto chunk = json::parse_value(data);
  if (!chunk) return out;
  // The array and emptiness tests must come before front(), which needs at least one element.
  if (const json::Value* choices = member(&*chunk, "choices");
      choices && choices->is_array() && !choices->empty()) {
    if (const json::Value* delta = member(&choices->front(), "delta")) {
      generic_openai_delta_events(delta, out);
    }
  }
  // Usage is read outside the choices test because a chunk with an empty choices list can still
  // carry the counts.
  generic_usage_events(member(&*chunk, "usage"), "prompt_tokens", "completion_tokens", out);
  return out;
}

// What an OpenAI-style event says of the reply's end: "[DONE]" ends it, a chunk whose first
// choice has a `finish_reason` that is a text, not empty, completes its answer.
inline StreamSign generic_openai_chunk_sign(std::string_view data) {
  // The marker is not valid JSON, so it has to be compared as text before the parse, which would
  // otherwise lead to none.
  if (data == "[DONE]") return StreamSign::ended;
  auto chunk = json::parse_value(data);
  if (!chunk) return StreamSign::none;
  const json::Value* choices = member(&*chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return StreamSign::none;
  const auto reason = text_member(&choices->front(), "finish_reason");
  return reason && !reason->empty() ? StreamSign::finished : StreamSign::none;
}

inline void generic_block_start_events(const json::Value& data, std::vector<StreamEvent>& out) {
  const json::Value* block = member(&data, "content_block");
  const auto name = text_member(block, "name");
  // An absent type compares unequal to the text, so a block without one is turned away just like a
  // block of another type.
  if (text_member(block, "type") != "tool_use" || !name) return;
  ToolCallStart start{count_member(&data, "index"), std::nullopt, std::string(*name)};
  if (auto id = text_member(block, "id")) start.id = std::string(*id);
  out.emplace_back(std::move(start));
}

inline void generic_block_delta_events(const json::Value& data, std::vector<StreamEvent>& out) {
  const json::Value* delta = member(&data, "delta");
  const auto type = text_member(delta, "type");
  if (type == "text_delta") {
    // Unlike the OpenAI-style helper, this one keeps empty strings: a text_delta with "" still
    // gives an event.
    if (auto text = text_member(delta, "text")) out.emplace_back(TextDelta{std::string(*text)});
  } else if (type == "input_json_delta") {
    if (auto fragment = text_member(delta, "partial_json")) {
      // The index stands beside the delta in the outer object, not inside it.
      out.emplace_back(ToolCallDelta{count_member(&data, "index"), std::string(*fragment)});
    }
  }
}

inline std::vector<StreamEvent> generic_anthropic_events(std::string_view event,
                                                         std::string_view data) {
  std::vector<StreamEvent> out;
  const bool known = event == "message_start" || event == "message_delta" ||
                     event == "content_block_start" || event == "content_block_delta";
  // Other event names leave before the parse, so their data is not even looked at.
  if (!known) return out;
  auto parsed = json::parse_value(data);
  if (!parsed) return out;
  if (event == "message_start") {
    // Here the counts sit inside the message, but in message_delta they sit at the top level, so
    // one reply can give two Usage events.
    generic_usage_events(member(member(&*parsed, "message"), "usage"), "input_tokens",
                         "output_tokens", out);
  } else if (event == "message_delta") {
    generic_usage_events(member(&*parsed, "usage"), "input_tokens", "output_tokens", out);
  } else if (event == "content_block_start") {
    generic_block_start_events(*parsed, out);
  } else {
    generic_block_delta_events(*parsed, out);
  }
  return out;
}

}  // namespace kel::inference::remote::testing
