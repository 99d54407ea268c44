// Small model descriptions for the routing tests: a schema with just the fields a case needs.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "formats/model_schema.h"
#include "inference/registry/model_registry.h"

namespace kel::inference::testing {

using formats::ModelCapability;

// A plain aggregate, so a case can use designated initializers and name just the fields it is
// about. The defaults give an available remote model that can generate, with context length 0 and
// no size, latency, speed or price figure, so a test that ranks on one of those has to set it.
struct ModelSpec {
  std::string id;
  formats::ModelSource source = formats::RemoteApiSource{};
  std::string provider = "other";
  std::vector<ModelCapability> capabilities = {ModelCapability::generate};
  bool available = true;
  std::uint64_t context_length = 0;
  std::optional<std::uint64_t> size_mb = std::nullopt;
  std::optional<std::uint64_t> latency_p50_ms = std::nullopt;
  std::optional<double> tokens_per_second = std::nullopt;
  std::optional<double> output_per_mtok = std::nullopt;
  std::vector<std::string> tags = {};
};

// The id doubles as the name, so it is copied twice, while the provider, source and lists are
// moved out of the by-value spec.
inline formats::ModelSchema make_model(ModelSpec spec) {
  formats::ModelSchema m;
  m.id = spec.id;
  m.name = spec.id;
  m.provider = std::move(spec.provider);
  m.capabilities = std::move(spec.capabilities);
  m.available = spec.available;
  m.context_length = spec.context_length;
  m.cost.size_mb = spec.size_mb;
  m.cost.output_per_mtok = spec.output_per_mtok;
  m.performance.latency_p50_ms = spec.latency_p50_ms;
  m.performance.tokens_per_second = spec.tokens_per_second;
  m.source = std::move(spec.source);
  m.tags = std::move(spec.tags);
  return m;
}

// A registry holding exactly these models.
inline UnifiedRegistry registry_of(std::initializer_list<ModelSpec> specs) {
  UnifiedRegistry registry;
  for (const ModelSpec& spec : specs) {
    formats::ModelSchema model = make_model(spec);
    // The key is copied out first because the next line moves from model.
    std::string id = model.id;
    registry.entries.emplace(std::move(id), std::move(model));
  }
  return registry;
}

}  // namespace kel::inference::testing
