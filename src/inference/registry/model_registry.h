// UnifiedRegistry: every model an inference engine can serve, built once
// from the built-in catalogue and the user's `models.json`, with each
// model's availability decided when it is built and never changed after.
//
// Building never fails: a `models.json` that does not read leaves the
// catalogue alone, and the reason is kept in `load_error` for the engine to
// report. A model's files live in `models_dir / name`; a name that is not a
// single path component has no model directory, so its file tests fail.
// After construction the registry is only read, by any number of threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "formats/inference_result.h"
#include "formats/model_schema.h"

namespace kel::inference {

struct UnifiedRegistry {
  std::filesystem::path models_dir;
  std::filesystem::path registry_path;  // models.json beside models_dir
  std::unordered_map<std::string, formats::ModelSchema> entries;
  std::optional<std::string> load_error;  // why models.json was not used
};

// Selection criteria; an unset limit, an empty list or a false flag imposes nothing.
struct ModelFilter {
  std::optional<std::uint64_t> max_size_mb;
  std::optional<std::uint64_t> max_latency_ms;
  std::optional<double> max_cost_per_mtok;
  std::vector<formats::ModelCapability> capabilities;
  std::vector<std::string> tags;
  std::optional<std::string> provider;
  bool local_only = false;
  bool available_only = false;
};

using SchemaRefs = std::vector<const formats::ModelSchema*>;

std::filesystem::path registry_path_for(const std::filesystem::path& models_dir);

// ~/.kel/models: where model directories and statistics files live.
std::filesystem::path default_models_dir();

UnifiedRegistry load_unified_registry(const std::filesystem::path& models_dir);

// Availability: the built-in rules, and the rules of entries from the file
// (which also accept an MLX snapshot in the Hugging Face cache).
void refresh_model_availability(UnifiedRegistry& registry);
Status load_models_json(UnifiedRegistry& registry);
void register_model_schema(UnifiedRegistry& registry, formats::ModelSchema schema);

// Exact id, byte for byte.
const formats::ModelSchema* get_model_by_id(const UnifiedRegistry& registry, std::string_view id);
// Name equal under ASCII case folding (nothing else normalised).
const formats::ModelSchema* find_model_by_name(const UnifiedRegistry& registry,
                                               std::string_view name);
// Every entry the filter accepts, available or not unless asked, in map order.
SchemaRefs collect_models_matching_filter(const UnifiedRegistry& registry,
                                          const ModelFilter& filter);
SchemaRefs find_models_with_capability(const UnifiedRegistry& registry,
                                       formats::ModelCapability capability);
// Every entry in ascending byte order of id.
SchemaRefs sorted_registry_entries(const UnifiedRegistry& registry);

formats::ModelSummary model_summary_from_schema(const formats::ModelSchema& schema);

}  // namespace kel::inference
