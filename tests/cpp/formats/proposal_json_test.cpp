/*
 * Checks how actions, preconditions and proposals are read from JSON text and written back, and
 * how execution results are written. Whole strings are compared, so field order, defaults, omitted
 * keys and error columns are all pinned. Most read tests are tables of an input and an expected
 * line starting with "ok " or "error ": a loop parses the input and, if that succeeds, writes it
 * again. The result tests build their structs in code under a manual clock, which fixes the
 * timestamps.
 */
#include "formats/proposal_json.h"

#include <gtest/gtest.h>

#include <regex>

#include "formats/execution_results.h"

namespace kel::formats {
namespace {

// `expected` includes the "ok " or "error " prefix, so one comparison covers both outcomes and a
// row that wrongly parses shows what was read.
struct Case {
  std::string input;
  std::string expected;
};

// The action written back, or the error; the fresh id is replaced by "<id>".
std::string action(std::string_view text) {
  auto r = json::read_text<ir::Action>(text);
  if (!r) return "error " + r.error().display();
  std::string written = write_action_json(*r);
  // The pattern is anchored at the start and needs exactly 12 lowercase hex digits, so a generated
  // id is masked while a given id such as "a" or "x" stays visible. An id of another shape would
  // not be replaced and would fail the comparison.
  return "ok " +
         std::regex_replace(written, std::regex(R"(^\{"id":"[0-9a-f]{12}")"), R"({"id":"<id>")");
}

// The end of a written action whose optional fields were not given. `tool` and `timeout_ms` are
// absent because unset ones are not written at all. The text closes the object, so whatever goes
// before it must open the object and end with a comma.
constexpr std::string_view kDefaults =
    R"("parameters":{},"preconditions":[],"expected_effects":{},"state_dependencies":[],)"
    R"("idempotent":false,"max_retries":3,"failure_behavior":"abort","metadata":{}})";

std::string with_defaults(std::string_view head) {
  return "ok " + std::string(head) + std::string(kDefaults);
}

// An action may be an object or an array in field order. The length in an array error is the index
// of the first required element that is missing: `[]` gets a fresh id and then lacks `type` at
// index 1, so it reports length 1 just as `["x"]` does.
TEST(ActionJson, DefaultsAndEdgeCases) {
  // Null equals absent for `tool` and `timeout_ms`, but is an error for `id`, `type` and
  // `parameters`. Unknown keys are skipped at any depth shown here, while a repeated known key is
  // refused. 4294967296 is one more than a u32 can hold. Number errors point at the last
  // character: the text before `-1` is 34 characters long, hence column 36. Nested keys come back
  // sorted, so `b,a` is written `a,b`.
  const Case cases[] = {
      {R"({"type":"tool_call"})", with_defaults(R"({"id":"<id>","type":"tool_call",)")},
      {R"({"type":"state_read","tool":null,"timeout_ms":null})",
       with_defaults(R"({"id":"<id>","type":"state_read",)")},
      {R"({"id":"a","type":{"tool_call":null},"max_retries":0})",
       R"(ok {"id":"a","type":"tool_call","parameters":{},"preconditions":[],"expected_effects":{},)"
       R"("state_dependencies":[],"idempotent":false,"max_retries":0,"failure_behavior":"abort","metadata":{}})"},
      {R"(["x","state_read"])", with_defaults(R"({"id":"x","type":"state_read",)")},
      {"[]", "error invalid length 1, expected struct Action with 12 elements at line 1 column 2"},
      {R"(["x"])",
       "error invalid length 1, expected struct Action with 12 elements at line 1 column 5"},
      {R"(["x","assertion",null,{},[],{},[],false,3,"abort",null,{},1])",
       "error trailing characters at line 1 column 59"},
      {"{}", "error missing field `type` at line 1 column 2"},
      {R"({"type":"ToolCall"})",
       "error unknown variant `ToolCall`, expected one of `tool_call`, `state_write`, "
       "`state_read`, "
       "`assertion` at line 1 column 18"},
      {R"({"type":1})", "error expected value at line 1 column 9"},
      {R"({"type":null})", "error expected value at line 1 column 9"},
      {R"({"type":"tool_call","failure_behavior":"Retry"})",
       "error unknown variant `Retry`, expected one of `abort`, `retry`, `skip` at line 1 column "
       "46"},
      {R"({"type":"tool_call","max_retries":4294967296})",
       "error invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"type":"tool_call","max_retries":-1})",
       "error invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"type":"tool_call","max_retries":3.0})",
       "error invalid type: floating point `3.0`, expected u32 at line 1 column 37"},
      {R"({"type":"tool_call","timeout_ms":1.5})",
       "error invalid type: floating point `1.5`, expected u64 at line 1 column 36"},
      {R"({"type":"tool_call","tool":7})",
       "error invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"({"type":"tool_call","parameters":null})",
       "error invalid type: null, expected a map at line 1 column 37"},
      {R"({"type":"tool_call","id":null})",
       "error invalid type: null, expected a string at line 1 column 29"},
      {R"({"type":"tool_call","type":"assertion"})",
       "error duplicate field `type` at line 1 column 26"},
      {R"({"type":"assertion","extra":{"deep":[[[{"x":1}]]]},"tool":"t","timeout_ms":5})",
       R"(ok {"id":"<id>","type":"assertion","tool":"t","parameters":{},"preconditions":[],)"
       R"("expected_effects":{},"state_dependencies":[],"idempotent":false,"max_retries":3,)"
       R"("failure_behavior":"abort","timeout_ms":5,"metadata":{}})"},
      {R"({"type":"state_write","parameters":{"value":{"b":1,"a":2},"key":"k"}})",
       R"(ok {"id":"<id>","type":"state_write","parameters":{"key":"k","value":{"a":2,"b":1}},)" +
           std::string(kDefaults.substr(kDefaults.find("\"preconditions\"")))},
  };
  for (const auto& c : cases) EXPECT_EQ(action(c.input), c.expected) << c.input;
}

// Just `key` is required, which is why `[]` reports length 0 here and not 1. The operator is kept
// as free text: "roughly" survives the round trip instead of being refused.
TEST(PreconditionJson, DefaultsAndUnknownOperators) {
  const Case cases[] = {
      {R"({"key":"k"})", R"(ok {"key":"k","operator":"eq","value":null,"description":""})"},
      {R"(["k"])", R"(ok {"key":"k","operator":"eq","value":null,"description":""})"},
      {R"({"key":"k","operator":"roughly","value":[1,2.5]})",
       R"(ok {"key":"k","operator":"roughly","value":[1,2.5],"description":""})"},
      {"[]",
       "error invalid length 0, expected struct Precondition with 4 elements at line 1 column 2"},
      {R"({"key":"k","description":null})",
       "error invalid type: null, expected a string at line 1 column 29"},
      {R"({"operator":"eq"})", "error missing field `key` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = json::read_text<ir::Precondition>(c.input);
    EXPECT_EQ(r ? "ok " + write_precondition_json(*r) : "error " + r.error().display(), c.expected)
        << c.input;
  }
}

TEST(ProposalJson, FreshIdsTimestampsAndRoundTrip) {
  // The two actions are identical in the text, so their ids can differ only because each one is
  // generated separately.
  auto a =
      parse_action_proposal_json(R"({"actions":[{"type":"state_read"},{"type":"state_read"}]})");
  auto b = parse_action_proposal_json(R"({"actions":[]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->source, "unknown");
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{12}")));
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->actions[0].id, a->actions[1].id);
  // The default timestamp was taken during the parse, before this call. Equality is allowed
  // because both readings may fall on the same clock value.
  EXPECT_LE(a->timestamp, core::now_utc());

  // A space is accepted in place of the `T`, and the offset is applied: 10:00:00.5 at +02:00
  // becomes 08:00:00.500Z, written with three fraction digits.
  auto t = parse_action_proposal_json(
      R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01 10:00:00.5+02:00","context":{"k":[1]}})");
  ASSERT_TRUE(t);
  const std::string written = write_action_proposal_json(*t);
  EXPECT_EQ(
      written,
      R"({"id":"p","source":"s","actions":[],"timestamp":"2024-05-01T08:00:00.500Z","context":{"k":[1]}})");
  // Writing must be stable: reading the normalised text and writing it again has to give the same
  // bytes.
  auto again = parse_action_proposal_json(written);
  ASSERT_TRUE(again);
  EXPECT_EQ(write_action_proposal_json(*again), written);

  // `[]` reports length 2 because id and source have defaults and `actions`, at index 2, is the
  // first required element. A timestamp without an offset ends too early for the date parser.
  // Errors inside an action still count columns from the start of the whole text.
  const Case failures[] = {
      {"{}", "error missing field `actions` at line 1 column 2"},
      {"[]",
       "error invalid length 2, expected struct ActionProposal with 5 elements at line 1 column 2"},
      {R"(["p","s"])",
       "error invalid length 2, expected struct ActionProposal with 5 elements at line 1 column 9"},
      {R"({"actions":[],"timestamp":"2024-05-01T10:00:00"})",
       "error premature end of input at line 1 column 47"},
      {R"({"actions":[],"timestamp":5})",
       "error invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
       "line 1 column 27"},
      {R"({"actions":[{"type":"x"}]})",
       "error unknown variant `x`, expected one of `tool_call`, `state_write`, `state_read`, "
       "`assertion` at "
       "line 1 column 23"},
  };
  for (const auto& c : failures) {
    auto r = parse_action_proposal_json(c.input);
    EXPECT_EQ(r ? std::string("ok") : "error " + r.error().display(), c.expected) << c.input;
  }
  // One list may mix the array form and the object form of a proposal.
  auto list = parse_action_proposals_json(R"([["p","s",[]], {"actions":[]}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(parse_action_proposals_json("{}").error().display(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(ProposalJson, NestingLimitCountsFromTheOutermostBracket) {
  // `levels` must be at least 2, since the two outer objects are subtracted from it. deep(127)
  // therefore holds 125 nested arrays.
  auto deep = [](int levels) {
    // The proposal object and the parameters object are two levels.
    std::string inner(levels - 2, '[');
    inner += std::string(levels - 2, ']');
    return R"({"actions":[],"context":{"k":)" + inner + "}}";
  };
  // 127 levels is the deepest accepted input and 128 the first refused, so this pair fixes the
  // exact limit.
  EXPECT_TRUE(parse_action_proposal_json(deep(127)).ok());
  EXPECT_EQ(parse_action_proposal_json(deep(128)).error().message, "recursion limit exceeded");
}

TEST(ExecutionResultJson, OmissionsAndOrder) {
  // 1714566600 seconds is 2024-05-01T12:30:00Z, the timestamp expected in each result below. The
  // clock is declared before the scope that refers to it, so it is destroyed after it.
  core::ManualClock clock(core::Timestamp{1714566600, 0});
  core::ScopedClock scoped(clock);
  ActionResult bare = skipped_action_result("a1", "skipped due to abort");
  // Clearing the error makes its key disappear from the output. An empty `state_changes` is still
  // written as `{}`.
  bare.error.reset();
  EXPECT_EQ(
      write_action_result_json(bare),
      R"({"action_id":"a1","status":"skipped","state_changes":{},"timestamp":"2024-05-01T12:30:00Z"})");
  ActionResult with_null = bare;
  with_null.status = ActionStatus::succeeded;
  // A JSON null is a set output and is written as `"output":null`, whereas the unset output of
  // `bare` leaves no key.
  with_null.output = nullptr;
  // JSON has no infinity, so the duration is written as null.
  with_null.duration_ms = std::numeric_limits<double>::infinity();
  with_null.state_changes["k"] = json::Value{{"b", 1}, {"a", 2}};
  EXPECT_EQ(
      write_action_result_json(with_null),
      R"({"action_id":"a1","status":"succeeded","output":null,"state_changes":{"k":{"a":2,"b":1}},)"
      R"("duration_ms":null,"timestamp":"2024-05-01T12:30:00Z"})");
  EXPECT_EQ(
      write_action_result_json(rejected_action_result("a2", "policy")),
      R"({"action_id":"a2","status":"rejected","error":"policy","state_changes":{},"timestamp":"2024-05-01T12:30:00Z"})");
  // Even without results the `results` array is written, and the whole-number duration keeps its
  // decimal part as 12.0.
  ProposalResult empty{"p", {}, CostSummary{1, 2, 0, 12.0, 4}};
  EXPECT_EQ(
      write_proposal_result_json(empty),
      R"({"proposal_id":"p","results":[],"cost":{"tool_calls":1,"actions_executed":2,"actions_skipped":0,)"
      R"("total_duration_ms":12.0,"retries":4}})");
}

}  // namespace
}  // namespace kel::formats
