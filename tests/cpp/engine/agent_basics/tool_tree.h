// Helpers of the built-in tool tests: a private temporary tree, files written
// into it, and calls of a tool by name with a JSON parameters object.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "engine/agent_basics.h"

namespace kel::engine::testing {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-tools-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) root_ = p;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

  // Writes the bytes, creating parent directories.
  std::string write(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

inline ir::Map params(const json::Value& object) {
  ir::Map map;
  for (const auto& [key, value] : object.items()) map.emplace(key, value);
  return map;
}

// The compact JSON of a successful call, or "error: " and the failure text.
inline std::string call(std::string_view tool, const json::Value& parameters) {
  std::optional<ToolOutcome> outcome = run_builtin_tool(tool, params(parameters));
  if (!outcome) return "not a built-in tool";
  if (!outcome->ok()) return "error: " + outcome->error();
  return json::to_compact(outcome->value());
}

// A JSON string literal of the text, for building expected outputs.
inline std::string quoted(const std::string& text) {
  std::string out;
  json::append_quoted(out, text);
  return out;
}

}  // namespace kel::engine::testing
