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

formats::GenerateRequest generate_request(Call& call) {
  formats::GenerateRequest request;
  request.prompt = std::move(call.args.text(0));
  request.model = call.args.optional_text(1);
  request.params.max_tokens = call.args.optional_integer(2).value_or(kDefaultMaxTokens);
  return request;
}

PyObject* infer_text(inference::EngineHandle engine, formats::GenerateRequest request,
                     std::optional<inference::RoutingDecision> decision) {
  return text_result(value_or_runtime_error(run_blocking(
      inference::generate_text(std::move(engine), std::move(request), std::move(decision)))));
}

PyObject* infer_tracked_text(inference::EngineHandle engine, formats::GenerateRequest request,
                             std::optional<inference::RoutingDecision> decision) {
  return text_result(inference::tracked_inference_json(value_or_runtime_error(run_blocking(
      inference::generate(std::move(engine), std::move(request), std::move(decision))))));
}

PyObject* infer_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  return infer_text(std::move(engine), generate_request(call));
}

PyObject* infer_tracked_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  return infer_tracked_text(std::move(engine), generate_request(call));
}

PyObject* embed_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  formats::EmbedRequest request;
  request.texts = std::move(call.args.text_list(0));
  request.model = call.args.optional_text(1);
  return text_result(embeddings_json(value_or_runtime_error(
      run_blocking(inference::embed(std::move(engine), std::move(request))))));
}

PyObject* rerank_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  inference::RerankRequest request;
  request.query = std::move(call.args.text(0));
  request.documents = std::move(call.args.text_list(1));
  request.model = call.args.optional_text(2);
  request.top_n = call.args.optional_integer(3);
  request.instruction = call.args.optional_text(4);
  return text_result(json::write_compact(value_or_runtime_error(
      run_blocking(inference::rerank(std::move(engine), std::move(request))))));
}

PyObject* classify_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  formats::ClassifyRequest request;
  request.text = std::move(call.args.text(0));
  request.labels = std::move(call.args.text_list(1));
  request.model = call.args.optional_text(2);
  return text_result(json::write_compact(value_or_runtime_error(
      run_blocking(inference::classify(std::move(engine), std::move(request))))));
}

}  // namespace kel::python
