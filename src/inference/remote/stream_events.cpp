/*
 * Splits a block of server-sent event text into event views and folds a stream's events into one
 * text and its tool calls. Lines feed one pending event, which is handed out at a blank line or at
 * the end of the block. On the other side, fragments gather by call index until finish() joins
 * them and parses the collected argument text as JSON.
 */
#include "inference/remote/stream_events.h"

#include "core/json/reader.h"

namespace kel::inference::remote {

namespace {

constexpr std::string_view kEventField = "event: ";
constexpr std::string_view kDataField = "data: ";

constexpr std::string_view kDefaultEvent = "message";

struct PendingEvent {
  std::string_view name;
  std::string_view data;

  // Resets both fields, so a name or data never carries over into the block's next event.
  void dispatch(std::vector<SseEventView>& out) {
    out.push_back({name.empty() ? kDefaultEvent : name, data});
    name = {};
    data = {};
  }
};

void apply_line(std::string_view line, PendingEvent& pending, std::vector<SseEventView>& out) {
  if (line.empty()) {
    // A blank line with no data pending hands out nothing and keeps the name.
    if (!pending.data.empty()) pending.dispatch(out);
  } else if (line.starts_with(kEventField)) {
    pending.name = line.substr(kEventField.size());
  } else if (line.starts_with(kDataField)) {
    pending.data = line.substr(kDataField.size());
  }
}

}  // namespace

void sse_parse_block(std::string_view block, std::vector<SseEventView>& out) {
  PendingEvent pending;
  while (!block.empty()) {
    const std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    // Only a CR directly before an LF is cut; an unterminated last line keeps its own.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    apply_line(line, pending, out);
    block = lf == std::string_view::npos ? std::string_view() : block.substr(lf + 1);
  }
  // Blocks from the framer hold no blank line, so their event is dispatched here: "data: x\n"
  // leaves the loop with "x" still pending.
  if (!pending.data.empty()) pending.dispatch(out);
}

std::vector<SseEvent> sse_parse_body(std::string_view block) {
  std::vector<SseEventView> views;
  sse_parse_block(block, views);
  std::vector<SseEvent> events;
  events.reserve(views.size());
  for (const SseEventView& view : views)
    events.push_back({std::string(view.event), std::string(view.data)});
  return events;
}

void ToolCallAccumulator::apply(const StreamEvent& event) {
  if (const auto* delta = std::get_if<TextDelta>(&event)) {
    text_ += delta->text;
  } else if (const auto* start = std::get_if<ToolCallStart>(&event)) {
    names_[start->index] = start->name;
    if (start->id) ids_[start->index] = *start->id;
    // Keeps argument text from a delta that came before this start; assigning would erase it.
    arguments_.try_emplace(start->index);
  } else if (const auto* args = std::get_if<ToolCallDelta>(&event)) {
    arguments_[args->index] += args->arguments;
  }
}

ToolCallAccumulator::Finished ToolCallAccumulator::finish() && {
  Finished finished{std::move(text_), {}};
  // Walking the names drops indices that saw only deltas.
  for (auto& [index, name] : names_) {
    formats::ToolCall call;
    call.name = std::move(name);
    if (auto id = ids_.find(index); id != ids_.end()) call.id = std::move(id->second);
    if (auto args = arguments_.find(index); args != arguments_.end()) {
      call.arguments = tool_arguments_from_text(args->second);
    }
    finished.tool_calls.push_back(std::move(call));
  }
  return finished;
}

std::map<std::string, json::Value> tool_arguments_from_text(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return {};
  std::map<std::string, json::Value> arguments;
  for (auto& [key, value] : parsed->items()) arguments.emplace(key, std::move(value));
  return arguments;
}

}  // namespace kel::inference::remote
