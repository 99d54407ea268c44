/*
 * Turns the source variant of a model schema into what a request needs, and joins base addresses
 * with paths. No state is kept. The endpoint lookup alone rejects sources that are not remote; the
 * name lookup cannot fail and falls back to the schema's name.
 */
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {

Result<RemoteEndpoint, InferenceError> remote_endpoint_of_schema(
    const formats::ModelSchema& schema) {
  using formats::RemoteProtocol;
  if (const auto* api = std::get_if<formats::RemoteApiSource>(&schema.source)) {
    return RemoteEndpoint{api->endpoint, api->protocol};
  }
  if (const auto* ollama = std::get_if<formats::OllamaSource>(&schema.source)) {
    return RemoteEndpoint{ollama->host, RemoteProtocol::open_ai_compat};
  }
  if (const auto* vllm = std::get_if<formats::VllmMlxSource>(&schema.source)) {
    return RemoteEndpoint{vllm->endpoint, RemoteProtocol::open_ai_compat};
  }
  return Err(InferenceError::inference("model " + schema.id + " is not remote"));
}

std::string_view remote_api_model_name(const formats::ModelSchema& schema) {
  if (const auto* vllm = std::get_if<formats::VllmMlxSource>(&schema.source)) {
    return vllm->model_name;
  }
  return schema.name;
}

std::string_view trim_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string join_endpoint_path(std::string_view base, std::string_view path) {
  const std::string_view trimmed = trim_trailing_slashes(base);
  std::string_view bare_path = path;
  while (bare_path.starts_with('/')) bare_path.remove_prefix(1);
  if (trimmed.ends_with(bare_path)) return std::string(trimmed);
  std::string url;
  url.reserve(trimmed.size() + path.size());
  // No separator is inserted here, so the path has to bring its own '/'.
  url.append(trimmed).append(path);
  return url;
}

}  // namespace kel::inference::remote
