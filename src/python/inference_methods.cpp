// Inference methods of KelRuntime: infer, infer_tracked, embed, rerank and
// classify.
//
// Each gets or builds the runtime's engine and builds its request with the
// interpreter lock held, then releases the lock for the one engine operation
// it awaits; the engine's own locks order concurrent calls. Nothing is kept
// between calls. An engine failure raises RuntimeError with its display text.
#include <cstdint>
#include <string>

#include "core/json/reader.h"
#include "inference/engine/generate_road.h"
#include "inference/engine/inference_engine.h"
#include "inference/inference_json.h"
#include "python/blocking_entry.h"
#include "python/inference_calls.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// One array of 32-bit numbers per text, each in its shortest form; non-finite ones are null.
std::string embeddings_json(const inference::Embeddings& vectors) {
  // Two texts with the vectors {0.5, 0.25} and {} give [[0.5,0.25],[]]; no vectors at all give [].
  // The order is that of `vectors`, so a caller matches vectors to texts by position.
  json::Writer w;
  w.begin_array();
  for (const std::vector<float>& vector : vectors) {
    w.begin_array();
    for (float component : vector) w.f32(component);
    w.end_array();
  }
  w.end_array();
  return w.take();
}

}  // namespace

formats::GenerateRequest generate_request(std::string prompt, std::optional<std::string> model,
                                          std::optional<std::uint64_t> max_tokens) {
  formats::GenerateRequest request;
  request.prompt = std::move(prompt);
  // An absent model stays absent: no default name is filled in here, unlike the token limit below.
  request.model = std::move(model);
  request.params.max_tokens = max_tokens.value_or(kDefaultMaxTokens);
  return request;
}

// Reads from the inside out: generate_text makes the operation, run_blocking waits for it,
// value_or_runtime_error throws on failure, and text_result sees a successful text alone. The last
// two touch Python objects and so need the interpreter lock, which is why they stand outside
// run_blocking.
PyObject* infer_text(inference::EngineHandle engine, formats::GenerateRequest request,
                     std::optional<inference::RoutingDecision> decision) {
  return text_result(value_or_runtime_error(run_blocking(
      inference::generate_text(std::move(engine), std::move(request), std::move(decision)))));
}

// Awaits generate instead of generate_text, because the JSON is made from the whole outcome and
// not from its text alone. A failure raises before the JSON is built, so it never comes back as a
// JSON document.
PyObject* infer_tracked_text(inference::EngineHandle engine, formats::GenerateRequest request,
                             std::optional<inference::RoutingDecision> decision) {
  return text_result(inference::tracked_inference_json(value_or_runtime_error(run_blocking(
      inference::generate(std::move(engine), std::move(request), std::move(decision))))));
}

PyObject* infer_method(KelRuntimeState& runtime, std::string prompt,
                       std::optional<std::string> model, std::optional<std::uint64_t> max_tokens) {
  // Got in a statement of its own, since C++ doesn't fix the order in which a call's arguments are
  // evaluated: a failure to build the engine thus comes before any work on the request.
  inference::EngineHandle engine = engine_of(runtime);
  return infer_text(std::move(engine),
                    generate_request(std::move(prompt), std::move(model), max_tokens));
}

PyObject* infer_tracked_method(KelRuntimeState& runtime, std::string prompt,
                               std::optional<std::string> model,
                               std::optional<std::uint64_t> max_tokens) {
  inference::EngineHandle engine = engine_of(runtime);
  return infer_tracked_text(std::move(engine),
                            generate_request(std::move(prompt), std::move(model), max_tokens));
}

// The list isn't checked here: an empty one goes to the engine like any other. The vectors are
// written by embeddings_json, which keeps their components as 32-bit numbers.
PyObject* embed_method(KelRuntimeState& runtime, std::vector<std::string> texts,
                       std::optional<std::string> model) {
  inference::EngineHandle engine = engine_of(runtime);
  formats::EmbedRequest request;
  request.texts = std::move(texts);
  request.model = std::move(model);
  return text_result(embeddings_json(value_or_runtime_error(
      run_blocking(inference::embed(std::move(engine), std::move(request))))));
}

PyObject* rerank_method(KelRuntimeState& runtime, std::string query,
                        std::vector<std::string> documents, std::optional<std::string> model,
                        std::optional<std::uint64_t> top_n,
                        std::optional<std::string> instruction) {
  inference::EngineHandle engine = engine_of(runtime);
  inference::RerankRequest request;
  request.query = std::move(query);
  request.documents = std::move(documents);
  request.model = std::move(model);
  // Passed on as given: None stays distinct from 0, and no default or upper bound against the
  // number of documents is applied here.
  request.top_n = top_n;
  request.instruction = std::move(instruction);
  return text_result(json::write_compact(value_or_runtime_error(
      run_blocking(inference::rerank(std::move(engine), std::move(request))))));
}

// Labels reach the engine in the caller's order, with duplicates and empty strings kept.
PyObject* classify_method(KelRuntimeState& runtime, std::string text,
                          std::vector<std::string> labels, std::optional<std::string> model) {
  inference::EngineHandle engine = engine_of(runtime);
  formats::ClassifyRequest request;
  request.text = std::move(text);
  request.labels = std::move(labels);
  request.model = std::move(model);
  return text_result(json::write_compact(value_or_runtime_error(
      run_blocking(inference::classify(std::move(engine), std::move(request))))));
}

}  // namespace kel::python
