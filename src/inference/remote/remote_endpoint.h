// Where a remote model is reached: the endpoint and protocol of its source, the model name sent
// to the provider, and the joining of an endpoint with a protocol path (the protocols' own
// addresses trim the endpoint the same way).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "formats/model_schema.h"
#include "inference/inference_error.h"

namespace kel::inference::remote {

struct RemoteEndpoint {
  std::string_view endpoint;  // the source's own text, unchanged
  formats::RemoteProtocol protocol = formats::RemoteProtocol::open_ai_compat;
};

// remote_api: its endpoint and protocol (viewed in `schema`, which must outlive the result);
// ollama: its host, OpenAI-compatible; vllm_mlx: its endpoint, OpenAI-compatible. Local, MLX and
// proprietary sources fail "model {id} is not remote".
Result<RemoteEndpoint, InferenceError> remote_endpoint_of_schema(
    const formats::ModelSchema& schema);

// vllm_mlx: its `model_name`; every other source: the schema's name (viewed in `schema`).
std::string_view remote_api_model_name(const formats::ModelSchema& schema);

// `text` without its trailing '/' characters.
std::string_view trim_trailing_slashes(std::string_view text);

// The endpoint without trailing '/' when it already ends with the path (leading '/' ignored),
// else that endpoint followed by the path as given.
std::string join_endpoint_path(std::string_view base, std::string_view path);

}  // namespace kel::inference::remote
