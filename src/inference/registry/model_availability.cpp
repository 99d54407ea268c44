/*
 * Decides availability by visiting the model's source: each kind has its own rule, based on files
 * on disk, on environment variables, or on no test at all. The visitor carries the schema, the
 * models directory and the origin, which some of the rules need beside the source itself.
 */
#include "inference/registry/model_availability.h"

#include <algorithm>
#include <system_error>

#include "core/path_component.h"
#include "core/user_environment.h"
#include "inference/registry/local_weights.h"

namespace kel::inference {
namespace {

namespace fs = std::filesystem;
using formats::ModelSchema;

bool model_file_exists(const fs::path& models_dir, const ModelSchema& schema, const char* file) {
  auto dir = core::child_path(models_dir, schema.name);
  std::error_code ec;
  // A refused name gives an empty `dir` and ends the test; the error code overload turns a failed
  // probe into false instead of an exception.
  return dir && fs::exists(*dir / file, ec);
}

bool auth_available(const formats::ProprietaryAuth& auth) {
  struct Visitor {
    // This kind names no variable to test, so true does not say that a sign-in exists.
    bool operator()(const formats::OAuth2Pkce&) const { return true; }
    bool operator()(const formats::ApiKeyEnv& a) const { return core::is_env_set(a.env_var); }
    bool operator()(const formats::BearerTokenEnv& a) const { return core::is_env_set(a.env_var); }
  };
  return std::visit(Visitor{}, auth);
}

// Holds references, so it must not outlive the call that builds it.
struct SourceAvailability {
  const ModelSchema& schema;
  const fs::path& models_dir;
  SchemaOrigin origin;

  bool operator()(const formats::LocalSource&) const {
    return model_file_exists(models_dir, schema, "model.gguf");
  }
  bool operator()(const formats::RemoteApiSource& s) const {
    return core::is_env_set(s.api_key_env);
  }
  bool operator()(const formats::OllamaSource&) const { return true; }
  bool operator()(const formats::MlxSource& s) const {
    // For a model tagged "speech" the runtime alone decides, and its model directory is not looked
    // at.
    if (std::ranges::find(schema.tags, "speech") != schema.tags.end())
      return speech_runtime_has_script();
    if (model_file_exists(models_dir, schema, "config.json")) return true;
    // The origin is tested first, so a catalogue entry never causes a search of the cache.
    return origin == SchemaOrigin::models_json && find_complete_mlx_snapshot(s.hf_repo).has_value();
  }
  bool operator()(const formats::VllmMlxSource&) const {
    // Reads the flag the caller may be about to replace: without the variable, true stays true and
    // false stays false.
    return core::is_env_set("VLLM_MLX_ENDPOINT") || schema.available;
  }
  bool operator()(const formats::ProprietarySource& s) const { return auth_available(s.auth); }
};

}  // namespace

bool is_model_available(const ModelSchema& schema, const fs::path& models_dir,
                        SchemaOrigin origin) {
  return std::visit(SourceAvailability{schema, models_dir, origin}, schema.source);
}

}  // namespace kel::inference
