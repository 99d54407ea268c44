// Streamed replies: the provider-neutral `StreamEvent`, the decoder of one block of server-sent
// events, and the `ToolCallAccumulator` that folds a stream into its text and tool calls.
//
// Everything here is pure and owned by one task: no locks, no shared state. The framing of a
// body into blocks (and the carrying of bytes across reads) is the stream reader's job; this
// decoder sees one block at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/message.h"

namespace kel::inference::remote {

struct TextDelta {
  std::string text;
};
struct ToolCallStart {
  std::uint64_t index = 0;
  std::optional<std::string> id;
  std::string name;
};
struct ToolCallDelta {
  std::uint64_t index = 0;
  std::string arguments;
};
struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
// The local generator's final result; a remote stream ends by closing its channel instead.
struct Done {
  std::string text;
  std::vector<formats::ToolCall> tool_calls;
};

using StreamEvent = std::variant<TextDelta, ToolCallStart, ToolCallDelta, Usage, Done>;

// One dispatched server-sent event; `event` is "message" when the block named none.
struct SseEvent {
  std::string event;
  std::string data;
};

// The same event as views into the block it was read from (or into static text).
struct SseEventView {
  std::string_view event;
  std::string_view data;
};

// Appends the events of one block to `out`, in dispatch order, without copying any text. Lines
// end at LF (a CR before it goes with it); only "event: " and "data: " lines count, and the
// last data line of an event wins.
void sse_parse_block(std::string_view block, std::vector<SseEventView>& out);

// The events of one block, as `sse_parse_block` reads them, with texts of their own.
std::vector<SseEvent> sse_parse_body(std::string_view block);

// Folds the events of one reply. Indices name tool calls within that reply; a delta may come
// before the start of its call.
class ToolCallAccumulator {
 public:
  void apply(const StreamEvent& event);

  struct Finished {
    std::string text;
    std::vector<formats::ToolCall> tool_calls;
  };
  // The text, and one call per index that saw a start, in ascending index order. Argument text
  // that is not exactly one JSON object (whitespace around it allowed) gives the empty object.
  Finished finish() &&;

 private:
  std::string text_;
  std::map<std::uint64_t, std::string> names_;
  std::map<std::uint64_t, std::string> ids_;
  std::map<std::uint64_t, std::string> arguments_;
};

// The arguments of a tool call from their JSON text: the members of the one object it holds,
// or none when the text is anything else.
std::map<std::string, json::Value> tool_arguments_from_text(std::string_view text);

}  // namespace kel::inference::remote
