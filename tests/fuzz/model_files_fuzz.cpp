// Fuzz target of the files of the models directory. The first byte picks the file, the rest is
// its contents:
// - even: `models.json`. A file that reads takes one more schema (its first, under a new id) and
//   reads back with it, the entries it held unchanged.
// - odd: the outcome profiles. A file that loads into the outcome tracker takes one success and
//   one failure for its first model, saves, and loads back with the same profiles: statistics
//   never write a number they cannot read back.
// Nothing may crash, abort or hang.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string_view>

#include "core/file_lock.h"
#include "formats/inference_stats.h"
#include "inference/registry/models_json.h"
#include "inference/routing/outcome_tracker.h"
#include "scratch_dir.h"

using namespace kel::inference;
using kel::formats::InferenceTaskKind;

namespace {

void write_input(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

void models_json(const std::filesystem::path& path) {
  auto schemas = read_models_json(path);
  if (!schemas || schemas->empty()) return;
  auto added = schemas->front();
  added.id += "-fuzz-added";
  if (!add_model_to_models_json(path, added)) __builtin_trap();
  auto again = read_models_json(path);
  if (!again || again->empty() || again->back().id != added.id) __builtin_trap();
  std::erase_if(*schemas, [&](const auto& s) { return s.id == added.id; });
  again->pop_back();
  if (kel::formats::write_model_schema_list_json(*again) !=
      kel::formats::write_model_schema_list_json(*schemas))
    __builtin_trap();
}

void outcome_profiles(const std::filesystem::path& path) {
  OutcomeTracker tracker = outcome_tracker_new();
  if (!load_outcome_profiles(tracker, path) || tracker.profiles.empty()) return;
  const std::string model = tracker.profiles.begin()->first;
  const std::string ok = outcome_tracker_record_start(tracker, model, InferenceTaskKind::code, "");
  outcome_tracker_record_success(tracker, ok, 1200, 300, 40);
  const std::string failed =
      outcome_tracker_record_start(tracker, model, InferenceTaskKind::generate, "");
  outcome_tracker_record_failure(tracker, failed, "api returned 500");
  auto locked = kel::core::lock_file(path);
  if (!locked || !save_outcome_profiles(tracker, path, *locked)) __builtin_trap();
  OutcomeTracker again = outcome_tracker_new();
  if (!load_outcome_profiles(again, path)) __builtin_trap();
  if (kel::formats::write_outcome_profiles_json(outcome_profiles_snapshot(again)) !=
      kel::formats::write_outcome_profiles_json(outcome_profiles_snapshot(tracker)))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kel::fuzz::clear_scratch_dir();
  const auto path =
      kel::fuzz::scratch_dir() / (data[0] % 2 == 0 ? "models.json" : "outcome_profiles.json");
  write_input(path, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (data[0] % 2 == 0)
    models_json(path);
  else
    outcome_profiles(path);
  return 0;
}
