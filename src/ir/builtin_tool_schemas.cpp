/*
 * Builds the tool definitions as JSON Schema values inside ToolSchema records. Each public
 * constructor sends its rows through parameters_schema, composes a result shape from typed,
 * object_of and array_of, and hands both to schema, which fills the record. The constructors share
 * only constant texts, so they can be called in any order. Tools that look something up or compute
 * it carry a cache lifetime and are marked idempotent, while the two that change files have no
 * lifetime and are not.
 */
#include "ir/builtin_tool_schemas.h"

#include <initializer_list>
#include <string_view>

namespace kel::ir {
namespace {

// One row of a parameter table. The tables below fill it by position, and the first three fields
// have the same type, so swapping two of them still compiles and gives a wrong schema.
struct Param {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  bool required;
};

constexpr std::string_view kPathDescription = "Absolute or relative file path";
constexpr std::string_view kRootDescription = "Root search path (default: .)";

// Turns rows into an object schema: each row becomes an entry of "properties", and a required one
// also adds its name to "required". The four rows of read_file give four properties and the
// required list ["path"]. Names must be unique within a table, since a second row of the same name
// would overwrite the first entry.
json::Value parameters_schema(std::initializer_list<Param> params) {
  json::Value properties = json::Value::object();
  // Made an array up front, so a table with no required row still yields an empty list and not a
  // null.
  json::Value required = json::Value::array();
  for (const Param& p : params) {
    properties[std::string(p.name)] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  return {
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json::Value typed(std::string_view type) {
  return {{"type", type}};
}

// Unlike parameters_schema this writes no "required" list, so by JSON Schema rules a result shape
// describes its keys without demanding them.
json::Value object_of(json::Value properties) {
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

json::Value array_of(json::Value items) {
  return {{"type", "array"}, {"items", std::move(items)}};
}

// Leaves rate_limit unset, so these definitions ask for no token bucket. An empty ttl means that
// no cache lifetime is given.
ToolSchema schema(std::string_view name, std::string_view description, json::Value parameters,
                  json::Value returns, std::optional<std::uint64_t> ttl, bool idempotent) {
  ToolSchema s;
  s.name = name;
  s.description = description;
  s.parameters = std::move(parameters);
  s.returns = std::move(returns);
  s.cache_ttl_secs = ttl;
  s.idempotent = idempotent;
  return s;
}

}  // namespace

// Defaults stand only in the description texts, not as schema keys, so a changed default has to be
// changed in the wording too.
ToolSchema read_file_tool_schema() {
  return schema("read_file", "Read the contents of a file.",
                parameters_schema(
                    {{"path", "string", kPathDescription, true},
                     {"encoding", "string", "Text encoding (default: utf-8)", false},
                     {"offset", "integer", "0-based starting line offset (optional)", false},
                     {"limit", "integer", "Maximum number of lines to return (optional)", false}}),
                object_of({{"content", typed("string")}, {"size_bytes", typed("integer")}}), 10,
                true);
}

ToolSchema list_dir_tool_schema() {
  // The shape of one listed entry, built apart because it becomes the item schema of the array
  // below.
  json::Value entry = object_of({{"name", typed("string")},
                                 {"path", typed("string")},
                                 {"is_dir", typed("boolean")},
                                 {"size_bytes", typed("integer")}});
  return schema(
      "list_dir", "List files and directories in a path.",
      parameters_schema({{"path", "string", "Directory path", true},
                         {"recursive", "boolean", "List recursively (default: false)", false},
                         {"pattern", "string", "Glob pattern filter (optional)", false}}),
      object_of({{"entries", array_of(std::move(entry))}}), 5, true);
}

// Here "path" may be left out, with the root text naming the default, whereas list_dir requires
// it.
ToolSchema find_files_tool_schema() {
  return schema(
      "find_files", "Find files by name or simple glob pattern within a directory tree.",
      parameters_schema(
          {{"pattern", "string", "File name or simple glob pattern (supports * and ?)", true},
           {"path", "string", kRootDescription, false},
           {"max_results", "integer", "Maximum number of matching files to return (default: 50)",
            false}}),
      object_of({{"files", array_of(typed("string"))},
                 {"count", typed("integer")},
                 {"truncated", typed("boolean")}}),
      5, true);
}

ToolSchema grep_files_tool_schema() {
  json::Value match =
      object_of({{"path", typed("string")}, {"line", typed("integer")}, {"text", typed("string")}});
  return schema(
      "grep_files", "Search file contents recursively using a regex pattern.",
      parameters_schema({{"pattern", "string", "Regex pattern to search for", true},
                         {"path", "string", kRootDescription, false},
                         {"max_results", "integer",
                          "Maximum number of matching lines to return (default: 50)", false}}),
      object_of({{"matches", array_of(std::move(match))},
                 {"count", typed("integer")},
                 {"truncated", typed("boolean")}}),
      5, true);
}

// The lifetime is 3600 seconds against 5 or 10 for the file tools: files can change between calls,
// while the same expression keeps its value.
ToolSchema calculate_tool_schema() {
  return schema(
      "calculate", "Evaluate a mathematical expression.",
      parameters_schema({{"expression", "string",
                          "Mathematical expression to evaluate (e.g., '2 + 3 * 4')", true}}),
      object_of({{"result", typed("number")}}), 3600, true);
}

// No lifetime and not idempotent: answering from a kept result would skip the write, and repeating
// a call with "append" set adds the content twice.
ToolSchema write_file_tool_schema() {
  return schema("write_file", "Write content to a file, creating it if it doesn't exist.",
                parameters_schema(
                    {{"path", "string", kPathDescription, true},
                     {"content", "string", "Content to write", true},
                     {"append", "boolean", "Append instead of overwrite (default: false)", false}}),
                object_of({{"bytes_written", typed("integer")}}), std::nullopt, false);
}

// Repeating an edit is not neutral either: once the span is replaced, the same old_text may no
// longer be found.
ToolSchema edit_file_tool_schema() {
  return schema("edit_file", "Replace a unique text span in a file.",
                parameters_schema(
                    {{"path", "string", kPathDescription, true},
                     {"old_text", "string", "Existing text to replace. Must match uniquely.", true},
                     {"new_text", "string", "Replacement text", true}}),
                object_of({{"edited", typed("string")}, {"diff_summary", typed("string")}}),
                std::nullopt, false);
}

}  // namespace kel::ir
