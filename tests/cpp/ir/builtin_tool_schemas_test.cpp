// Built-in tool schemas: exact texts, required orders, cache settings and
// independence of the values built.
#include <gtest/gtest.h>

#include "core/json/writer.h"
#include "ir/builtin_tool_schemas.h"

namespace kel::ir {
namespace {

TEST(BuiltinToolSchemas, SettingsAndRequiredParameters) {
  struct Case {
    ToolSchema schema;
    const char* name;
    // The tools that change files have no cache time and are not idempotent, while the reading and
    // calculating ones have both settings.
    std::optional<std::uint64_t> ttl;
    bool idempotent;
    // Compared as compact JSON text, so the order of the names counts: "path" has to come before
    // "content" for write_file.
    const char* required;
  };
  const Case cases[] = {
      {read_file_tool_schema(), "read_file", 10, true, R"(["path"])"},
      {list_dir_tool_schema(), "list_dir", 5, true, R"(["path"])"},
      {find_files_tool_schema(), "find_files", 5, true, R"(["pattern"])"},
      {grep_files_tool_schema(), "grep_files", 5, true, R"(["pattern"])"},
      {calculate_tool_schema(), "calculate", 3600, true, R"(["expression"])"},
      {write_file_tool_schema(), "write_file", std::nullopt, false, R"(["path","content"])"},
      {edit_file_tool_schema(), "edit_file", std::nullopt, false,
       R"(["path","old_text","new_text"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.schema.name, c.name);
    EXPECT_EQ(c.schema.cache_ttl_secs, c.ttl) << c.name;
    EXPECT_EQ(c.schema.idempotent, c.idempotent) << c.name;
    EXPECT_FALSE(c.schema.rate_limit.has_value()) << c.name;
    // A fatal check, but the c.name streamed after it is what tells which row failed, since the
    // rows share one set of lines.
    ASSERT_TRUE(c.schema.returns.has_value()) << c.name;
    EXPECT_EQ(json::to_compact(c.schema.parameters["required"]), c.required) << c.name;
  }
}

TEST(BuiltinToolSchemas, WrittenTextOfOneSchema) {
  ToolSchema s = calculate_tool_schema();
  EXPECT_EQ(s.description, "Evaluate a mathematical expression.");
  // The object keys are expected in alphabetical order at each level, for example "description"
  // before "type" and "properties" before "required". The first raw string needs the delimiter j
  // because its text holds a closing parenthesis followed by a quote, which would end a plain raw
  // string early.
  EXPECT_EQ(
      json::to_compact(s.parameters),
      R"j({"properties":{"expression":{"description":"Mathematical expression to evaluate (e.g., '2 + 3 * 4')",)j"
      R"("type":"string"}},"required":["expression"],"type":"object"})");
  // Dereferenced without a check here; that this tool has a return schema is asserted by the
  // settings test.
  EXPECT_EQ(json::to_compact(*s.returns),
            R"({"properties":{"result":{"type":"number"}},"type":"object"})");
  EXPECT_EQ(
      json::to_compact(*list_dir_tool_schema().returns),
      R"({"properties":{"entries":{"items":{"properties":{"is_dir":{"type":"boolean"},"name":{"type":"string"},)"
      R"("path":{"type":"string"},"size_bytes":{"type":"integer"}},"type":"object"},"type":"array"}},)"
      R"("type":"object"})");
}

// The second schema is built before the first is changed. If the two calls shared one parameter
// tree, the "extra" pushed into a would also show up in b.
TEST(BuiltinToolSchemas, CallsBuildIndependentValues) {
  ToolSchema a = read_file_tool_schema();
  ToolSchema b = read_file_tool_schema();
  a.parameters["required"].push_back("extra");
  EXPECT_EQ(json::to_compact(b.parameters["required"]), R"(["path"])");
}

}  // namespace
}  // namespace kel::ir
