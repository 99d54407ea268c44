/*
 * Maps the built-in tools' names to the functions that start them and drives a started run to its
 * outcome. Lookup goes through one table; tools that finish at once are wrapped in FinishedRun, so
 * callers step through every tool the same way. The definitions for registration are built
 * separately, so a new tool needs an entry in both places.
 */
#include "engine/agent_basics.h"

#include <array>
#include <utility>

#include "ir/builtin_tool_schemas.h"

namespace kel::engine {
namespace {

using ToolFn = ToolOutcome (*)(const ir::Map&);
using StartFn = std::unique_ptr<BuiltinToolRun> (*)(const ir::Map&);

// A tool that does all its work at once, as a run finished from its start.
template <ToolFn run>
std::unique_ptr<BuiltinToolRun> start_whole(const ir::Map& parameters) {
  return finished_tool_run(run(parameters));
}

// The size is fixed: another row needs a larger count, and a count larger than the rows would
// leave an entry with an empty name and a null function.
constexpr std::array<std::pair<std::string_view, StartFn>, 7> kBuiltinTools = {{
    {"read_file", start_whole<run_read_file_tool>},
    {"write_file", start_whole<run_write_file_tool>},
    {"edit_file", start_whole<run_edit_file_tool>},
    {"list_dir", start_whole<run_list_dir_tool>},
    {"find_files", run_find_files_tool},
    {"grep_files", run_grep_files_tool},
    {"calculate", start_whole<run_calculate_tool>},
}};

// Answers false to the first step, so a driving loop goes straight to take_outcome. That call
// moves the outcome out, which is why it may be made once.
class FinishedRun final : public BuiltinToolRun {
 public:
  explicit FinishedRun(ToolOutcome outcome) : outcome_(std::move(outcome)) {}
  bool step() override { return false; }
  ToolOutcome take_outcome() override { return std::move(outcome_); }

 private:
  ToolOutcome outcome_;
};

// Leaves both flags at false and the note absent; file_changing_tool builds on this and raises the
// flags.
ToolDefinition reading_tool(ir::ToolSchema schema, std::string category) {
  ToolDefinition d;
  d.schema = std::move(schema);
  d.category = std::move(category);
  return d;
}

ToolDefinition file_changing_tool(ir::ToolSchema schema) {
  ToolDefinition d = reading_tool(std::move(schema), "filesystem");
  d.modifies_files = true;
  d.requires_confirmation = true;
  return d;
}

constexpr std::array<std::string_view, 4> kFileReadingTools = {"read_file", "list_dir",
                                                               "find_files", "grep_files"};

}  // namespace

bool builtin_tool_changes_files(std::string_view tool) {
  return tool == "write_file" || tool == "edit_file";
}

// The span views a constant of static lifetime, so callers may keep it.
std::span<const std::string_view> builtin_file_reading_tools() {
  return kFileReadingTools;
}

bool is_builtin_tool(std::string_view tool) {
  for (const auto& entry : kBuiltinTools) {
    if (entry.first == tool) return true;
  }
  return false;
}

std::unique_ptr<BuiltinToolRun> finished_tool_run(ToolOutcome outcome) {
  return std::make_unique<FinishedRun>(std::move(outcome));
}

std::unique_ptr<BuiltinToolRun> start_builtin_tool(std::string_view tool,
                                                   const ir::Map& parameters) {
  for (const auto& [name, start] : kBuiltinTools) {
    // For a tool wrapped by start_whole, this call already does all the work, file writes
    // included.
    if (name == tool) return start(parameters);
  }
  return nullptr;
}

// None has two meanings here: an unknown name, or a run given up because of `stop`.
std::optional<ToolOutcome> run_builtin_tool(std::string_view tool, const ir::Map& parameters,
                                            const std::atomic<bool>* stop) {
  std::unique_ptr<BuiltinToolRun> run = start_builtin_tool(tool, parameters);
  if (!run) return std::nullopt;
  while (run->step()) {
    // Read only after a step that left work to do, so a write_file run returns its outcome even if
    // the flag was set beforehand. Relaxed order is enough, as no other data is read on the
    // strength of the flag.
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return std::nullopt;
  }
  return run->take_outcome();
}

std::vector<ToolDefinition> agent_basics_tool_schemas() {
  std::vector<ToolDefinition> definitions;
  definitions.push_back(reading_tool(ir::read_file_tool_schema(), "filesystem"));
  definitions.push_back(reading_tool(ir::list_dir_tool_schema(), "filesystem"));
  definitions.push_back(reading_tool(ir::find_files_tool_schema(), "filesystem"));
  definitions.push_back(reading_tool(ir::grep_files_tool_schema(), "filesystem"));
  definitions.push_back(reading_tool(ir::calculate_tool_schema(), "utility"));
  definitions.push_back(file_changing_tool(ir::write_file_tool_schema()));
  definitions.push_back(file_changing_tool(ir::edit_file_tool_schema()));
  return definitions;
}

}  // namespace kel::engine
