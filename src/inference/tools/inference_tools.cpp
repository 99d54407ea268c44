/*
 * Looks a tool name up in a constant table and awaits the function in its row, which reads the
 * JSON parameters into a request record, calls one operation and gives back a JSON value or an
 * `InferenceError`. The row functions share one signature, so the table holds plain function
 * pointers; the speech tools and those without a backend get theirs from templates that take the
 * operation as an argument. No state is kept here between calls.
 */
#include "inference/tools/inference_tools.h"

#include <array>
#include <string_view>

#include "core/json/reader.h"
#include "core/quoted_input.h"
#include "inference/engine/capability_choice.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/inference_engine.h"
#include "inference/speech/speech_to_text.h"
#include "inference/speech/text_to_speech.h"

namespace kel::inference {

namespace {

// Hands the reader a copy of the parameters, so the caller's value stays as it was. A reading
// failure becomes an inference error here, which each row function returns before it calls its
// operation.
template <class Request>
Result<Request, InferenceError> read_params(const json::Value& parameters) {
  auto read = json::read_value<Request>(json::Value(parameters));
  if (!read) return Err(InferenceError::inference("bad params: " + read.error().display()));
  return std::move(*read);
}

// A result without tool calls or usage gives an object of just three keys: "text", "model_used"
// and "latency_ms".
json::Value infer_value(const GenerateResult& result) {
  json::Value value = json::Value::object();
  value["text"] = result.text;
  if (!result.tool_calls.empty()) value["tool_calls"] = json::to_value(result.tool_calls);
  if (result.usage) {
    value["usage"] = json::Value::object();
    value["usage"]["prompt_tokens"] = result.usage->prompt_tokens;
    value["usage"]["completion_tokens"] = result.usage->completion_tokens;
  }
  value["model_used"] = result.model_used;
  value["latency_ms"] = result.latency_ms;
  return value;
}

json::Value single_key(std::string_view key, json::Value content) {
  json::Value value = json::Value::object();
  value[std::string(key)] = std::move(content);
  return value;
}

// The handle is moved into `generate`, so `engine` must not be used after that call; `run_embed`
// and `run_classify` follow the same order.
async::Task<ToolOutcome> run_infer(EngineHandle engine, const json::Value& parameters) {
  auto request = read_params<formats::GenerateRequest>(parameters);
  if (!request) co_return Err(request.error());
  auto result = co_await generate(std::move(engine), std::move(*request));
  if (!result) co_return Err(result.error());
  co_return infer_value(*result);
}

async::Task<ToolOutcome> run_embed(EngineHandle engine, const json::Value& parameters) {
  auto request = read_params<formats::EmbedRequest>(parameters);
  if (!request) co_return Err(request.error());
  auto vectors = co_await embed(std::move(engine), std::move(*request));
  if (!vectors) co_return Err(vectors.error());
  co_return single_key("embeddings", json::to_value(*vectors));
}

async::Task<ToolOutcome> run_classify(EngineHandle engine, const json::Value& parameters) {
  auto request = read_params<formats::ClassifyRequest>(parameters);
  if (!request) co_return Err(request.error());
  auto scores = co_await classify(std::move(engine), std::move(*request));
  if (!scores) co_return Err(scores.error());
  co_return single_key("classifications", json::to_value(*scores));
}

// A speech tool: its operation's result record is the value, keys sorted. The record's value
// form cannot fail, so no conversion error arises here.
template <class Request, class Record,
          async::Task<speech::SpeechResult<Record>> (*Operation)(InferenceEngine&, Request)>
async::Task<ToolOutcome> run_speech(EngineHandle engine, const json::Value& parameters) {
  auto request = read_params<Request>(parameters);
  if (!request) co_return Err(request.error());
  // The operation takes the engine by reference, so the handle is not moved away: it stays in this
  // coroutine's frame until the operation has finished.
  auto record = co_await Operation(*engine, std::move(*request));
  if (!record) co_return Err(record.error());
  co_return json::to_value(*record);
}

// A tool whose operation has no backend and always fails once the request has been read.
template <class Request, InferenceError (*Operation)(const InferenceEngine&, const Request&)>
async::Task<ToolOutcome> run_without_backend(EngineHandle engine, const json::Value& parameters) {
  // Read even though the outcome is an error either way, so that bad parameters are reported ahead
  // of the missing backend.
  auto request = read_params<Request>(parameters);
  if (!request) co_return Err(request.error());
  co_return Err(Operation(*engine, *request));
}

// One row per tool: its name and the step that reads the request, runs the operation and shapes
// the value.
struct InferenceToolRow {
  std::string_view name;
  async::Task<ToolOutcome> (*run)(EngineHandle, const json::Value&);
};

// The array size must equal the number of rows. A larger size would compile and leave a last entry
// with an empty name and a null `run`, which an empty tool name would then match and call.
constexpr std::array<InferenceToolRow, 7> kInferenceTools = {{
    {"infer", run_infer},
    {"embed", run_embed},
    {"classify", run_classify},
    {"transcribe",
     run_speech<formats::TranscribeRequest, formats::TranscribeResult, speech::transcribe_audio>},
    {"synthesize",
     run_speech<formats::SynthesizeRequest, formats::SynthesizeResult, speech::synthesize_speech>},
    {"generate_image", run_without_backend<formats::GenerateImageRequest, generate_image>},
    {"generate_video", run_without_backend<formats::GenerateVideoRequest, generate_video>},
}};

InferenceError not_implemented(const InferenceEngine& engine, formats::ModelCapability capability,
                               const std::optional<std::string>& model, std::string_view what) {
  // A failed resolution is returned as it is. Otherwise `back()` relies on a successful one
  // holding at least one candidate: ids "a" and "b" give a message ending in "model source: b".
  auto candidates = resolve_model_for_capability(engine, capability, model);
  if (!candidates) return candidates.error();
  return InferenceError::inference(
      std::string(what) + " generation not implemented for model source: " + candidates->back().id);
}

}  // namespace

// The coroutine owns its copy of `tool` but only refers to `parameters`, which the caller must
// keep alive until the tool has read them.
async::Task<ToolOutcome> execute_inference_tool(EngineHandle engine, std::string tool,
                                                const json::Value& parameters) {
  const InferenceToolRow* found = nullptr;
  // The loop runs to the end without a break; the names are distinct, so at most one row matches.
  for (const InferenceToolRow& row : kInferenceTools) {
    if (row.name == tool) found = &row;
  }
  if (found == nullptr)
    co_return Err(InferenceError::inference("unknown inference tool: " + core::quoted_input(tool)));
  ToolOutcome outcome = co_await found->run(std::move(engine), parameters);
  co_return outcome;
}

// Only `request.model` has a part in the outcome; the other fields need to be readable but are not
// looked at.
InferenceError generate_image(const InferenceEngine& engine,
                              const formats::GenerateImageRequest& request) {
  return not_implemented(engine, formats::ModelCapability::image_generation, request.model,
                         "image");
}

InferenceError generate_video(const InferenceEngine& engine,
                              const formats::GenerateVideoRequest& request) {
  return not_implemented(engine, formats::ModelCapability::video_generation, request.model,
                         "video");
}

}  // namespace kel::inference
