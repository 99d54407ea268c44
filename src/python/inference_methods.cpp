// Inference methods of KelRuntime: infer and infer_tracked.
//
// Each gets or builds the runtime's engine and builds its request with the
// interpreter lock held, then releases the lock for the one engine operation
// it awaits; the engine's own locks order concurrent calls. Nothing is kept
// between calls. An engine failure raises RuntimeError with its display text.
#include <cstdint>
#include <string>

#include "inference/engine/generate_road.h"
#include "python/blocking_entry.h"
#include "python/inference_calls.h"
#include "python/inference_json.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// prompt, model, max_tokens: the default parameters but for max_tokens (None
// gives 4096; 0 is sent as 0).
formats::GenerateRequest generate_request(Call& call) {
  formats::GenerateRequest request;
  request.prompt = std::move(call.args.text(0));
  request.model = call.args.optional_text(1);
  request.params.max_tokens = call.args.optional_integer(2).value_or(kDefaultMaxTokens);
  return request;
}

}  // namespace

PyObject* infer_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  formats::GenerateRequest request = generate_request(call);
  return text_result(value_or_runtime_error(
      run_blocking(inference::generate_text(std::move(engine), std::move(request)))));
}

PyObject* infer_tracked_method(Call& call) {
  inference::EngineHandle engine = engine_of(call);
  formats::GenerateRequest request = generate_request(call);
  return text_result(tracked_inference_json(value_or_runtime_error(
      run_blocking(inference::generate(std::move(engine), std::move(request))))));
}

}  // namespace kel::python
