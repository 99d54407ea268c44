// The whole-text entry points of the agent-side records: one record or a
// list from a text that may only be followed by whitespace.
#include <gtest/gtest.h>

#include "agent_record_reads.h"
#include "core/json/text_deserializer.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "formats/browse_script.h"
#include "formats/multi_agent_results.h"
#include "formats/skill_records.h"
#include "formats/task_records.h"
#include "formats/trace_event.h"

namespace kel::formats {
namespace {

// "ok <n>" with the number of records read, or "error <message>".
template <auto Parse>
std::string parse_count(std::string_view text) {
  // Parse is a template argument, so each entry point gets its own plain function that a ReadCase
  // can point to.
  auto read = Parse(text);
  if (!read) return "error " + read.error().display();
  // A result with size() is a list and reports its length; for a single record the size() call is
  // not even compiled.
  if constexpr (requires { read->size(); }) {
    return "ok " + std::to_string(read->size());
  } else {
    return "ok 1";
  }
}

TEST(AgentRecordEntryPoints, ReadWholeTextsOfOneRecordOrAList) {
  constexpr auto specs = parse_count<parse_agent_specs_json>;
  constexpr auto spec = parse_count<parse_agent_spec_json>;
  constexpr auto output = parse_count<parse_agent_output_json>;
  constexpr auto events = parse_count<parse_trace_events_json>;
  constexpr auto distilled = parse_count<parse_distilled_skills_json>;
  constexpr auto skill = parse_count<parse_skill_meta_json>;
  constexpr auto task = parse_count<parse_task_json>;
  constexpr auto script = parse_count<parse_browse_script_json>;
  constexpr auto mode = parse_count<parse_swarm_mode_json>;
  // Whitespace after the value is accepted, other text is an error at its first character: in the
  // spec row the array ends at column 22 and the x stands at 24. A fault inside the record is
  // found before the text behind it is looked at, so {"id":"i"} {} reports the missing name at
  // column 10. In a list one bad element fails the whole read; the specs row gives no count for
  // its good first element.
  const testing::ReadCase cases[] = {
      {specs, "{}", "error invalid type: map, expected a sequence at line 1 column 0"},
      {specs, " [ ] ", "ok 0"},
      {specs, R"([["a","s",[],1,{}],{"name":"b"}])",
       "error missing field `system_prompt` at line 1 column 31"},
      {spec, R"(["a","s",[],1,{},true] x)", "error trailing characters at line 1 column 24"},
      {output, "", "error EOF while parsing a value at line 1 column 0"},
      {output,
       "{\"name\":\"a\",\"answer\":\"\",\"turns\":0,\"tool_calls\":0,\"duration_ms\":0}\n\t\r ",
       "ok 1"},
      {events, "[{},[]]", "ok 2"},
      {events, R"([{},{"reward":"x"}])",
       "error invalid type: string \"x\", expected f64 at line 1 column 17"},
      {distilled, "[]", "ok 0"},
      {distilled, R"([{"name":"n"}])", "error missing field `description` at line 1 column 13"},
      {skill, R"(["n","c","p","d",["","",[]]])", "ok 1"},
      {task,
       R"(["i","n","p","once","","",{},1,"","pending","2024-05-01T12:00:00Z",null,0,[],true] {})",
       "error trailing characters at line 1 column 84"},
      {task, R"({"id":"i"} {})", "error missing field `name` at line 1 column 10"},
      {script, R"({"operations":[{"op":"observe"},["navigate","https://example.org"]]}  )", "ok 1"},
      {script, R"({"operations":[]} x)", "error trailing characters at line 1 column 19"},
      {mode, R"("sequential")", "ok 1"},
      {mode, R"("Sequential")",
       "error unknown variant `Sequential`, expected one of `parallel`, `sequential`, `debate` at "
       "line 1 column 12"},
  };
  testing::expect_reads(cases);
}

TEST(AgentRecordEntryPoints, ListReadersStopAtTheEndOfTheirOwnValue) {
  // The list reader consumes its own array and leaves the rest to the caller, which finds out by
  // calling end() whether more text follows. Here the array ends at column 67, so the t of tail is
  // at 69.
  json::TextDeserializer de(
      R"([["n","v","d"],{"name":"m","value":"w","domain":"e","secure":true}] tail)");
  std::vector<CookieParam> cookies;
  ASSERT_TRUE(read_cookie_param_list_json(de, cookies));
  // Asserted, since cookies[1] below needs two elements.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[1].name, "m");
  EXPECT_TRUE(cookies[1].secure);
  EXPECT_EQ(de.end().error().display(), "trailing characters at line 1 column 69");
}

}  // namespace
}  // namespace kel::formats
