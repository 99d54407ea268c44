// What the inference, model and speech methods share: the runtime's engine,
// got or built with the interpreter lock held before any work, and the one
// mapping of an engine failure to Python (RuntimeError with its display text).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/result.h"
#include "formats/inference_request.h"
#include "inference/inference_error.h"
#include "python/callable_spec.h"
#include "python/errors.h"
#include "python/kel_runtime_type.h"

namespace kel::python {

// The generation length asked for when the caller gives none.
inline constexpr std::uint64_t kDefaultMaxTokens = 4096;

inline inference::EngineHandle engine_of(Call& call) {
  return init_lazy_inference_engine(call.runtime->inference);
}

template <class T>
T value_or_runtime_error(Result<T, inference::InferenceError> outcome) {
  if (!outcome) raise_error(PyExc_RuntimeError, outcome.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(outcome).value();
}

// The bodies of infer and infer_tracked once the engine and the request are at
// hand; the memory methods build their request with the memory context.
PyObject* infer_text(inference::EngineHandle engine, formats::GenerateRequest request);
PyObject* infer_tracked_text(inference::EngineHandle engine, formats::GenerateRequest request);

}  // namespace kel::python
