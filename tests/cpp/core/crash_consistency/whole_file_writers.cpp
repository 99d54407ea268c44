/*
 * Ties seven file writers to numbered documents, so that the text found in a file can be traced to
 * one generation and compared with what that generation must be. A builder turns k into the same
 * value each time it is called, and a table entry uses that builder both for the write and for the
 * expected text, so the two sides agree even across processes. The marker in each document carries
 * its number, and generation_of reads it back. Generations go in order, because the edit_file
 * writer changes the text that the one before it left.
 */
#include "whole_file_writers.h"

#include <array>
#include <charconv>
#include <vector>

#include "core/json/reader.h"
#include "engine/agent_basics.h"
#include "formats/inference_stats.h"
#include "formats/model_schema.h"
#include "inference/registry/models_json.h"
#include "inference/registry/statistics_files.h"
#include "memgine/memory_file.h"
#include "scheduler/task_store.h"

namespace kel::crash_test {
namespace {

namespace fs = std::filesystem;

// The closing semicolon is part of the number's proof: "generation 12" cut out of "generation
// 123;" has none, so generation_of does not take it for 12. The edit_file writer also uses this
// text as its search string.
std::string marker(std::uint64_t k) {
  return "generation " + std::to_string(k) + ";";
}

// Filler text that differs from line to line, so a torn or shifted copy never matches.
std::string filler(std::size_t lines) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i)
    text += "line " + std::to_string(i) + " of the filler that makes the write take a while\n";
  return text;
}

// The id stays the same through all generations while the name carries the marker. The 4000 tags
// are there for bulk and do not depend on k.
formats::ModelSchema model_schema(std::uint64_t k) {
  formats::ModelSchema schema;
  schema.id = "crash/model:latest";
  schema.name = marker(k);
  schema.provider = "crash";
  schema.family = "crash";
  schema.context_length = 4096;
  schema.source = formats::LocalSource{"crash/repo", "model.gguf", "crash/tokenizer"};
  for (int i = 0; i < 4000; ++i) schema.tags.push_back("tag-" + std::to_string(i));
  return schema;
}

// Entry 0 has the marker as its model id and the other 1499 have fixed ids. The counts are k in
// each entry, so a mix of two generations also shows outside the marker.
std::vector<formats::ModelProfile> profiles(std::uint64_t k) {
  std::vector<formats::ModelProfile> all;
  for (int i = 0; i < 1500; ++i) {
    formats::ModelProfile p;
    p.model_id = i == 0 ? marker(k) : "model-" + std::to_string(i);
    p.total_calls = k;
    p.success_count = k;
    p.ema_quality = 0.25;
    p.updated_at = 1700000000;
    all.push_back(std::move(p));
  }
  return all;
}

// The marker is the key of one pool; the other 999 keys are numbered addresses. All keys differ,
// so each pool ends up with a single entry.
formats::KeyPoolStats key_pools(std::uint64_t k) {
  formats::KeyPoolStats pools;
  for (int i = 0; i < 1000; ++i) {
    formats::KeyStats stats;
    stats.env_var = "CRASH_KEY[" + std::to_string(i) + "]";
    stats.total_requests = k;
    pools[i == 0 ? marker(k) : "http://127.0.0.1/" + std::to_string(i)].push_back(stats);
  }
  return pools;
}

scheduler::Task task(std::uint64_t k) {
  scheduler::Task t;
  t.id = "crash-task";
  t.name = marker(k);
  t.prompt = filler(3000);
  t.trigger = scheduler::TaskTrigger::manual;
  t.status = scheduler::TaskStatus::pending;
  t.max_turns = 10;
  t.run_count = k;
  t.enabled = true;
  // A constant instead of the clock: the expected text is built in a separate call, and a time
  // read there would differ from the one written.
  t.created_at = core::Timestamp::from_unix_nanos(1767225600000000000);
  return t;
}

// Fact f-0 carries the marker and the facts f-1 to f-799 are the same in each generation. They
// share one constant time, for the same reason as in task().
memgine::Memgine memory(std::uint64_t k) {
  memgine::Memgine m = memgine::memgine_new();
  const auto at = core::Timestamp::from_unix_nanos(1767225600000000000);
  m.ingest_fact("f-0", "generation", marker(k), "user", "peer", at, "global", std::nullopt, {},
                false);
  for (int i = 1; i < 800; ++i) {
    m.ingest_fact("f-" + std::to_string(i), "fact-" + std::to_string(i),
                  "fact " + std::to_string(i) + " of the memory that makes the write take a while",
                  "user", "peer", at, "global", std::nullopt, {}, true);
  }
  return m;
}

// The marker stands once, between two equal paddings. The filler never contains the word
// "generation", so both generation_of and an edit find this one place.
std::string text_file(std::uint64_t k) {
  const std::string padding = filler(2500);
  return padding + marker(k) + "\n" + padding;
}

bool run_tool(engine::ToolOutcome (*tool)(const ir::Map&), ir::Map parameters) {
  return tool(parameters).ok();
}

// The lambdas capture nothing, which lets them convert to the plain function pointers of
// WholeFileWriter. The last two entries pass false for system_file; the others keep its default of
// true.
const std::array<WholeFileWriter, 7> kWriters = {{
    {"models_json", [](const fs::path& dir) { return dir / "models.json"; },
     [](const fs::path& dir, std::uint64_t k) {
       // The expected text is a list of exactly one model, so adding under the unchanged id has to
       // replace the entry of the generation before.
       return inference::add_model_to_models_json(dir / "models.json", model_schema(k)).ok();
     },
     [](std::uint64_t k) { return formats::write_model_schema_list_json({model_schema(k)}); }},
    {"outcome_profiles", [](const fs::path& dir) { return dir / "outcome_profiles.json"; },
     [](const fs::path& dir, std::uint64_t k) {
       return inference::save_outcome_profiles_file(dir / "outcome_profiles.json", profiles(k))
           .ok();
     },
     [](std::uint64_t k) { return formats::write_outcome_profiles_json(profiles(k)); }},
    {"key_pool_stats", [](const fs::path& dir) { return dir / "key_pool_stats.json"; },
     [](const fs::path& dir, std::uint64_t k) {
       return inference::save_key_pool_stats_file(dir / "key_pool_stats.json", key_pools(k)).ok();
     },
     [](std::uint64_t k) { return formats::write_key_pool_stats_json(key_pools(k)); }},
    {"task_file", [](const fs::path& dir) { return dir / "tasks" / "crash-task.json"; },
     [](const fs::path& dir, std::uint64_t k) {
       // The path above repeats the id set in task(), so the two must change together.
       return scheduler::task_store_save(scheduler::task_store_new(dir / "tasks"), task(k)).ok();
     },
     [](std::uint64_t k) { return json::write_pretty(task(k)); }},
    {"memory_file", [](const fs::path& dir) { return dir / "memory.json"; },
     [](const fs::path& dir, std::uint64_t k) {
       return memgine::write_memory_file(memory(k), dir / "memory.json").ok();
     },
     [](std::uint64_t k) { return memgine::memory_file_text(memory(k)); }},
    {"write_file", [](const fs::path& dir) { return dir / "written.txt"; },
     [](const fs::path& dir, std::uint64_t k) {
       return run_tool(engine::run_write_file_tool,
                       {{"path", (dir / "written.txt").string()}, {"content", text_file(k)}});
     },
     text_file, false},
    {"edit_file", [](const fs::path& dir) { return dir / "edited.txt"; },
     [](const fs::path& dir, std::uint64_t k) {
       // Generation 0 has no earlier marker to replace, so the whole file is written first.
       if (k == 0) {
         return run_tool(engine::run_write_file_tool,
                         {{"path", (dir / "edited.txt").string()}, {"content", text_file(0)}});
       }
       // For k = 5 this turns "generation 4;" into "generation 5;". A file that holds any other
       // generation has no such text to replace.
       return run_tool(engine::run_edit_file_tool, {{"path", (dir / "edited.txt").string()},
                                                    {"old_text", marker(k - 1)},
                                                    {"new_text", marker(k)}});
     },
     text_file, false},
}};

}  // namespace

// Tries each place where the prefix occurs until one is followed by digits and a semicolon:
// "generation x; generation 7;" gives 7. A number too large for 64 bits is passed over like a
// missing one.
std::optional<std::uint64_t> generation_of(std::string_view text) {
  const std::string_view prefix = "generation ";
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    const char* first = text.data() + at + prefix.size();
    const char* last = text.data() + text.size();
    std::uint64_t k = 0;
    auto [end, ec] = std::from_chars(first, last, k);
    // The test against last comes before the read of *end, since a number may run up to the end of
    // the view, where there is no byte to read.
    if (ec == std::errc() && end != last && *end == ';') return k;
  }
  return std::nullopt;
}

std::span<const WholeFileWriter> whole_file_writers() {
  return kWriters;
}

// The pointer leads into the constant table, so the caller does not free it. Names must match
// exactly.
const WholeFileWriter* find_whole_file_writer(std::string_view name) {
  for (const auto& writer : kWriters) {
    if (writer.name == name) return &writer;
  }
  return nullptr;
}

}  // namespace kel::crash_test
