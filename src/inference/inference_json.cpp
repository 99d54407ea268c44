/*
 * Turns generation results and stream events into compact JSON text. Each function builds one
 * object in its own writer and hands back the finished string; a stream event is routed by its
 * variant type to the write_event overload that fills in the fields. The key calls are made in
 * ascending byte order, so a new key has to be put at its sorted place.
 */
#include "inference/inference_json.h"

#include <type_traits>

#include "core/json/reader.h"
#include "formats/inference_result.h"

namespace kel::inference {

namespace {

// The overloads write only the members; stream_event_json opens and closes the object around them.
void write_event(json::Writer& w, const remote::TextDelta& e) {
  w.key("data").string(e.text).key("type").string("text");
}
void write_event(json::Writer& w, const remote::ToolCallStart& e) {
  w.key("index").u64(e.index).key("name").string(e.name).key("type").string("tool_start");
}
// The argument fragment goes under "data", as text does, so "type" tells the two apart, and
// "index" names the call it belongs to.
void write_event(json::Writer& w, const remote::ToolCallDelta& e) {
  w.key("data").string(e.arguments).key("index").u64(e.index).key("type").string("tool_delta");
}
void write_event(json::Writer& w, const remote::Usage& e) {
  w.key("input_tokens").u64(e.input_tokens).key("output_tokens").u64(e.output_tokens);
  w.key("type").string("usage");
}
void write_event(json::Writer& w, const remote::Done& e) {
  w.key("text").string(e.text).key("tool_calls").value(formats::tool_calls_to_value(e.tool_calls));
  w.key("type").string("done");
}

}  // namespace

std::string tracked_inference_json(const GenerateResult& result) {
  json::Writer w;
  w.begin_object();
  w.key("latency_ms").u64(result.latency_ms);
  w.key("model_used").string(result.model_used);
  w.key("text").string(result.text);
  w.key("tool_calls").value(formats::tool_calls_to_value(result.tool_calls));
  w.key("trace_id").string(result.trace_id);
  // The key is written in both cases, so a reader finds "usage" as null rather than absent.
  w.key("usage");
  if (result.usage) {
    w.value(json::to_value(*result.usage));
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::string stream_event_json(const remote::StreamEvent& event) {
  json::Writer w;
  w.begin_object();
  // The visit picks the overload at compile time; an event type without one does not compile.
  std::visit([&w](const auto& e) { write_event(w, e); }, event);
  w.end_object();
  return w.take();
}

std::string stream_result_json(const std::string& text,
                               const std::vector<formats::ToolCall>& tool_calls) {
  json::Writer w;
  w.begin_object();
  w.key("text").string(text);
  w.key("tool_calls").value(formats::tool_calls_to_value(tool_calls));
  w.end_object();
  return w.take();
}

}  // namespace kel::inference
