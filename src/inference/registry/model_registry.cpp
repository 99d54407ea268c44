/*
 * Builds the set of known models, keyed by id, and answers queries on it. Loading puts in the
 * built-in entries, computes their flags, then lays the entries of the JSON file over them, so a
 * file entry with a built-in id replaces that model. Queries read the stored flag and do not probe
 * the machine again. They return pointers into the registry, which must outlive them.
 */
#include "inference/registry/model_registry.h"

#include <algorithm>

#include "core/text_match.h"
#include "core/trace.h"
#include "core/user_environment.h"
#include "inference/registry/builtin_catalogue.h"
#include "inference/registry/model_availability.h"
#include "inference/registry/models_json.h"

namespace kel::inference {
namespace {

namespace fs = std::filesystem;
using formats::ModelSchema;

// An empty `wanted` gives true, so a filter without tags or capabilities rejects nothing on that
// ground.
bool contains_all(const auto& have, const auto& wanted) {
  return std::ranges::all_of(
      wanted, [&](const auto& w) { return std::ranges::find(have, w) != have.end(); });
}

bool accepts(const ModelFilter& f, const ModelSchema& s) {
  if (!contains_all(s.capabilities, f.capabilities) || !contains_all(s.tags, f.tags)) return false;
  const bool local = formats::is_local_source(s.source);
  // A limit rejects a model when both the limit and the model's value are known; a model of
  // unknown size passes. Limits are inclusive: with a maximum of 2500, a size of 2500 passes and
  // 2501 does not. Size counts for local models alone, so a remote one passes whatever its size.
  if (f.max_size_mb && s.cost.size_mb && *s.cost.size_mb > *f.max_size_mb && local) return false;
  if (f.max_latency_ms && s.performance.latency_p50_ms &&
      *s.performance.latency_p50_ms > *f.max_latency_ms) {
    return false;
  }
  if (f.max_cost_per_mtok && s.cost.output_per_mtok &&
      *s.cost.output_per_mtok > *f.max_cost_per_mtok)
    return false;
  if (f.provider && *f.provider != s.provider) return false;
  if (f.local_only && !local) return false;
  return !f.available_only || s.available;
}

}  // namespace

fs::path registry_path_for(const fs::path& models_dir) {
  // With a trailing slash, `parent_path` would strip just the slash and the file would land inside
  // the models directory. Dropping it first makes "a/models/" and "a/models" both give
  // "a/models.json".
  fs::path dir = models_dir;
  if (!dir.has_filename() && dir.has_relative_path())
    dir = dir.parent_path();  // "a/models/" is "a/models"
  // False for a bare root or an empty path, which have no parent to step up to: "/" gives
  // "/models.json". A plain "models" has an empty parent and gives "models.json".
  const bool has_parent = dir.has_relative_path();
  return (has_parent ? dir.parent_path() : dir) / "models.json";
}

fs::path default_models_dir() {
  return core::home_directory() / ".kel" / "models";
}

UnifiedRegistry load_unified_registry(const fs::path& models_dir) {
  UnifiedRegistry registry;
  registry.models_dir = models_dir;
  registry.registry_path = registry_path_for(models_dir);
  for (ModelSchema& schema : builtin_model_catalogue()) {
    // The key is copied out before the schema is moved, so it is not read from a moved-from
    // object.
    std::string id = schema.id;
    registry.entries.insert_or_assign(std::move(id), std::move(schema));
  }
  // Runs before the file is loaded because it judges every entry by the catalogue rule. File
  // entries get their flag on registration, under the rule that also accepts a cached MLX
  // snapshot.
  refresh_model_availability(registry);
  // A failed load is stored, not returned, so the caller still gets a registry with the built-in
  // models.
  if (auto loaded = load_models_json(registry); !loaded)
    registry.load_error = std::move(loaded).error();
  return registry;
}

void refresh_model_availability(UnifiedRegistry& registry) {
  for (auto& [id, schema] : registry.entries) {
    schema.available = is_model_available(schema, registry.models_dir, SchemaOrigin::catalogue);
  }
}

Status load_models_json(UnifiedRegistry& registry) {
  // The whole file is read before the first entry is registered, so a read error leaves the
  // entries as they were.
  auto schemas = read_models_json(registry.registry_path);
  if (!schemas) return Err(std::move(schemas).error());
  for (ModelSchema& schema : *schemas) register_model_schema(registry, std::move(schema));
  return {};
}

void register_model_schema(UnifiedRegistry& registry, ModelSchema schema) {
  // Computed before the event, which reports the flag, and before the move below. When an id is
  // registered twice, the later schema replaces the earlier.
  schema.available = is_model_available(schema, registry.models_dir, SchemaOrigin::models_json);
  core::trace_event(core::TraceLevel::info, "kel_inference::registry", "registered model",
                    {{"id", schema.id}, {"name", schema.name}, {"available", schema.available}});
  std::string id = schema.id;
  registry.entries.insert_or_assign(std::move(id), std::move(schema));
}

const ModelSchema* get_model_by_id(const UnifiedRegistry& registry, std::string_view id) {
  auto it = registry.entries.find(std::string(id));
  return it == registry.entries.end() ? nullptr : &it->second;
}

// A linear scan: if several names match, the first in the order of `entries` is returned.
const ModelSchema* find_model_by_name(const UnifiedRegistry& registry, std::string_view name) {
  for (const auto& [id, schema] : registry.entries) {
    if (core::equal_ignoring_ascii_case(schema.name, name)) return &schema;
  }
  return nullptr;
}

SchemaRefs collect_models_matching_filter(const UnifiedRegistry& registry,
                                          const ModelFilter& filter) {
  SchemaRefs out;
  for (const auto& [id, schema] : registry.entries) {
    if (accepts(filter, schema)) out.push_back(&schema);
  }
  return out;
}

SchemaRefs find_models_with_capability(const UnifiedRegistry& registry,
                                       formats::ModelCapability capability) {
  ModelFilter filter;
  filter.capabilities = {capability};
  return collect_models_matching_filter(registry, filter);
}

SchemaRefs sorted_registry_entries(const UnifiedRegistry& registry) {
  SchemaRefs out;
  out.reserve(registry.entries.size());
  for (const auto& [id, schema] : registry.entries) out.push_back(&schema);
  // Compares characters by value, not alphabetically across cases, so "B" comes before "a".
  std::ranges::sort(out, [](const ModelSchema* a, const ModelSchema* b) { return a->id < b->id; });
  return out;
}

formats::ModelSummary model_summary_from_schema(const ModelSchema& schema) {
  // The values are matched by position, so their order must follow the fields of `ModelSummary`.
  // An unknown size becomes 0, which a reader cannot tell from a stored 0.
  return {schema.id,
          schema.name,
          schema.provider,
          schema.capabilities,
          schema.param_count,
          schema.cost.size_mb.value_or(0),
          schema.context_length,
          schema.available,
          formats::is_local_source(schema.source)};
}

}  // namespace kel::inference
