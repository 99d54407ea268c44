// What the inference, model and speech methods share: the runtime's engine,
// got or built with the interpreter lock held before any work, and the one
// mapping of an engine failure to Python (RuntimeError with its display text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "formats/inference_request.h"
#include "inference/inference_error.h"
#include "inference/routing/routing_decision.h"
#include "python/callable_spec.h"
#include "python/errors.h"
#include "python/kel_runtime_type.h"

namespace kel::python {

// The generation length asked for when the caller gives none.
inline constexpr std::uint64_t kDefaultMaxTokens = 4096;

inline inference::EngineHandle engine_of(KelRuntimeState& runtime) {
  return init_lazy_inference_engine(runtime.inference);
}

template <class T>
T value_or_runtime_error(Result<T, inference::InferenceError> outcome) {
  if (!outcome) raise_error(PyExc_RuntimeError, outcome.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(outcome).value();
}

// The request of infer from its arguments prompt, model and max_tokens: the
// default parameters but for max_tokens (None gives 4096; 0 is sent as 0).
formats::GenerateRequest generate_request(std::string prompt, std::optional<std::string> model,
                                          std::optional<std::uint64_t> max_tokens);

// The bodies of infer and infer_tracked once the engine and the request are at
// hand; the grounded methods bring the decision they sized the memory context for.
PyObject* infer_text(inference::EngineHandle engine, formats::GenerateRequest request,
                     std::optional<inference::RoutingDecision> decision = std::nullopt);
PyObject* infer_tracked_text(inference::EngineHandle engine, formats::GenerateRequest request,
                             std::optional<inference::RoutingDecision> decision = std::nullopt);

}  // namespace kel::python
