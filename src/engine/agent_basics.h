// The seven built-in tools: read_file, write_file, edit_file, list_dir,
// find_files, grep_files and calculate.
//
// Each tool takes the action's parameters object, reads the members it knows
// (a member of the wrong JSON kind counts as absent), and only then touches
// the file system. It yields a result object or a failure text; it never
// throws, keeps no state between calls and holds no lock of the process, so
// several may run at once; the writing tools take turns on the file they write
// (its own advisory lock, for the length of one append, whole write or edit),
// so that across threads and processes none of them loses another's text.
// Relative paths are joined to the working directory as written (nothing is
// normalised); every path reported back is that resolved path.
//
// Files are replaced whole: write_file and edit_file write a temporary file in
// the same directory and rename it into place, so a crash leaves the old file
// or the new one. A replaced file keeps its permission bits, owner and group,
// and a symbolic link keeps pointing where it did: its target is what gets
// replaced. A file the process may not write itself is never replaced; where
// a replacement cannot be made, the file is rewritten in place, its old
// content kept until the new content fits (agent_basics_support.h).
// read_file and edit_file read only regular files (a FIFO could block, a
// device could stream without end). Directory walks never follow symbolic links; grep_files reads
// only regular files and never more than its size cap. Patterns run on RE2 (linear time);
// expressions run on our own evaluator, never a shell or interpreter.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/result.h"
#include "ir/actions.h"
#include "ir/tool_schema.h"

namespace kel::engine {

// What a tool yields: its result object, or the failure text.
using ToolOutcome = kel::Result<kel::json::Value>;

// One run of a built-in tool, taken on in steps by whoever drives it, so that
// the driver may stop it between two steps by dropping it: find_files and
// grep_files visit one file of their walk per step (they only read, so a
// dropped run leaves nothing behind); the other tools do all their work when
// the run starts. Each step blocks its thread while it reads files.
class BuiltinToolRun {
 public:
  virtual ~BuiltinToolRun() = default;
  // Takes the next step; false once the outcome is ready.
  virtual bool step() = 0;
  // The outcome, once `step` has answered false; taken once.
  virtual ToolOutcome take_outcome() = 0;
};

// Dispatch's entry: starts the built-in tool of that exact name, or gives
// null when the name is not one of the seven.
std::unique_ptr<BuiltinToolRun> start_builtin_tool(std::string_view tool,
                                                   const ir::Map& parameters);
// The same run taken to its end at once, or until `stop` (when given) is
// set: a run stopped so gives none, being of use to no one.
std::optional<ToolOutcome> run_builtin_tool(std::string_view tool, const ir::Map& parameters,
                                            const std::atomic<bool>* stop = nullptr);
bool is_builtin_tool(std::string_view tool);

// write_file and edit_file: a success through them can make the cached results of the
// file-reading tools stale.
bool builtin_tool_changes_files(std::string_view tool);
// The built-in tools whose results depend on file contents: read_file, list_dir, find_files and
// grep_files.
std::span<const std::string_view> builtin_file_reading_tools();

ToolOutcome run_read_file_tool(const ir::Map& parameters);
ToolOutcome run_write_file_tool(const ir::Map& parameters);
ToolOutcome run_edit_file_tool(const ir::Map& parameters);
ToolOutcome run_list_dir_tool(const ir::Map& parameters);
// The two tools that walk a tree give their run, one file of the walk a step.
std::unique_ptr<BuiltinToolRun> run_find_files_tool(const ir::Map& parameters);
std::unique_ptr<BuiltinToolRun> run_grep_files_tool(const ir::Map& parameters);
ToolOutcome run_calculate_tool(const ir::Map& parameters);

// A run whose outcome is ready from its start.
std::unique_ptr<BuiltinToolRun> finished_tool_run(ToolOutcome outcome);

// A built-in tool's definition: the schema that registration enters into the
// tool registry, plus descriptive fields that registration does not use.
struct ToolDefinition {
  ir::ToolSchema schema;
  std::string category;                // "filesystem" or "utility"
  std::optional<std::string> note;     // absent for all seven built-ins
  bool modifies_files = false;         // set for write_file and edit_file
  bool requires_confirmation = false;  // set for write_file and edit_file
};

// The seven definitions in registration order: read_file, list_dir,
// find_files, grep_files, calculate, write_file, edit_file. Built afresh on
// every call.
std::vector<ToolDefinition> agent_basics_tool_schemas();

}  // namespace kel::engine
