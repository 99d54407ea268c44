#include "inference/remote/stream_decoder.h"

#include <algorithm>

#include "core/http/http_client.h"
#include "core/json/reader.h"

namespace kel::inference::remote {

namespace {

// Whether an event that gave no stream events reports the provider's failure: only such an
// event's data, and only when it names "error" as a whole string, is read again as JSON, so an
// ordinary event costs nothing more.
bool is_provider_error(const SseEventView& record) {
  if (record.event == "error") return true;
  if (record.data.find("\"error\"") == std::string_view::npos) return false;
  auto value = json::parse_value(record.data);
  if (!value || !value->is_object()) return false;
  const auto error = value->find("error");
  if (error != value->end() && !error->is_null()) return true;
  const auto type = value->find("type");
  return type != value->end() && type->is_string() &&
         type->get_ref<const std::string&>() == "error";
}

}  // namespace

Result<std::span<StreamEvent>> StreamDecoder::push_lines(std::string_view piece) {
  events_.clear();
  auto blocks = framer_.push(piece);
  if (!blocks) return Err(std::move(blocks).error());
  if (blocks->empty()) return std::span<StreamEvent>();
  const std::span<StreamEvent> events = decode(*blocks);
  for (const StreamEvent& event : events) count(event);
  if (text_bytes_ + tool_calls_.size() * kToolCallBytes > http::kMaxReplyBodyBytes) {
    events_.clear();
    return Err(over_cap_reason());
  }
  return events;
}

// The texts an event hands the consumer to collect, and the tool call it names.
void StreamDecoder::count(const StreamEvent& event) {
  if (const auto* text = std::get_if<TextDelta>(&event)) {
    text_bytes_ += text->text.size();
  } else if (const auto* delta = std::get_if<ToolCallDelta>(&event)) {
    text_bytes_ += delta->arguments.size();
    tool_calls_.insert(delta->index);
  } else if (const auto* start = std::get_if<ToolCallStart>(&event)) {
    text_bytes_ += start->name.size() + (start->id ? start->id->size() : 0);
    tool_calls_.insert(start->index);
  }
}

// The texts alone when they are the most of it, else the texts with the calls.
std::string StreamDecoder::over_cap_reason() const {
  std::string reason = "the streamed reply holds more than " +
                       std::to_string(http::kMaxReplyBodyBytes >> 20) + " MiB of text";
  if (text_bytes_ >= tool_calls_.size() * kToolCallBytes) return reason;
  return reason + " and tool calls (each of its " + std::to_string(tool_calls_.size()) +
         " calls counts " + std::to_string(kToolCallBytes) + " bytes besides its text)";
}

std::span<StreamEvent> StreamDecoder::decode(std::span<const std::string_view> blocks) {
  for (const std::string_view block : blocks) {
    records_.clear();
    sse_parse_block(block, records_);
    for (const SseEventView& record : records_) {
      const std::size_t before = events_.size();
      sign_ = std::max(sign_, handler_->parse_stream_chunk(record.event, record.data, events_));
      if (ended()) {
        stopped_ = true;
        return events_;
      }
      if (events_.size() == before && is_provider_error(record)) {
        provider_error_.emplace(record.data);
        stopped_ = true;
        return events_;
      }
    }
  }
  return events_;
}

}  // namespace kel::inference::remote
