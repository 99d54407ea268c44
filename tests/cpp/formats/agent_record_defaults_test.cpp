// What each agent-side record holds when its input leaves out every member
// that may be left out.
#include <gtest/gtest.h>

#include <cmath>

#include "core/json/reader.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "formats/browse_script.h"
#include "formats/skill_records.h"
#include "formats/task_records.h"
#include "formats/trace_event.h"

namespace kel::formats {
namespace {

// Reads agent-side records from texts that leave out, or set to null, members that may be absent,
// and checks what the record then holds. read_ok notes a failed read and hands back a
// default-constructed record so that the test can go on; the noted failure is what keeps such a
// record from passing for one that was read. Optional members end up without a value, others with
// a fixed default such as "/" for a path or 1 for a version.
template <class T>
T read_ok(std::string_view text) {
  auto read = json::read_text<T>(text);
  EXPECT_TRUE(read) << text << ": " << read.error().display();
  return read ? std::move(*read) : T{};
}

TEST(BrowseScriptDefaults, NoSessionReferenceAndTheRuntimeService) {
  const auto script = read_ok<BrowseScript>(R"({"operations":[]})");
  EXPECT_TRUE(script.operations.empty());
  EXPECT_FALSE(script.session_ref.has_value());
  const auto ref = read_ok<SessionRef>(R"({"key":"k"})");
  // The reader leaves a missing service unset and fills in no name for it.
  EXPECT_FALSE(ref.service.has_value());
  EXPECT_EQ(ref.key, "k");
}

TEST(BrowseOpDefaults, KeypressHasNoModifiersAndWaitWaitsThirtySeconds) {
  const auto keypress = read_ok<BrowseOp>(R"({"op":"keypress","key":"Enter"})");
  // std::get throws on the wrong alternative, so the kind is asserted first.
  ASSERT_TRUE(std::holds_alternative<KeypressOp>(keypress));
  EXPECT_TRUE(std::get<KeypressOp>(keypress).modifiers.empty());
  const auto wait = read_ok<BrowseOp>(R"({"op":"wait","condition":"page_loaded"})");
  ASSERT_TRUE(std::holds_alternative<WaitOp>(wait));
  EXPECT_EQ(std::get<WaitOp>(wait).timeout_ms, 30000u);
  EXPECT_EQ(browse_op_name(wait), "wait");
}

TEST(CookieParamDefaults, RootPathPlainFlagsAndNoSameSite) {
  // The array form fills name, value and domain by position; the remaining four members take their
  // defaults.
  const auto cookie = read_ok<CookieParam>(R"(["n","v","d"])");
  EXPECT_EQ(cookie.path, "/");
  EXPECT_FALSE(cookie.secure);
  EXPECT_FALSE(cookie.http_only);
  EXPECT_FALSE(cookie.same_site.has_value());
}

TEST(TraceEventDefaults, EmptyObjectAndEmptyArrayAreTheSameEmptyEvent) {
  for (std::string_view text : {"{}", "[]"}) {
    const auto event = read_ok<TraceEvent>(text);
    EXPECT_EQ(event.kind, "");
    // These test presence, not value: a reward of 0 would count as set and fail.
    EXPECT_FALSE(event.action_id || event.tool || event.duration_ms || event.reward) << text;
    EXPECT_FALSE(event.state_before || event.state_after) << text;
    EXPECT_TRUE(event.data.is_null()) << text;
  }
}

TEST(AgentSpecDefaults, CacheControlIsOff) {
  EXPECT_FALSE(read_ok<AgentSpec>(
                   R"({"name":"a","system_prompt":"","tools":[],"max_turns":3,"metadata":{}})")
                   .cache_control);
}

TEST(AgentOutputDefaults, NoErrorOutcomeOrTokens) {
  const auto out = read_ok<AgentOutput>(
      R"({"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12})");
  // An integer in the text is accepted for a floating point member.
  EXPECT_EQ(out.duration_ms, 12.0);
  EXPECT_FALSE(out.error || out.outcome || out.tokens);
}

TEST(TokenAccountingDefaults, ZeroCountsAndCost) {
  // No member is required here, so an empty object is a complete record.
  const auto tokens = read_ok<TokenAccounting>("{}");
  EXPECT_EQ(tokens.input_tokens, 0u);
  EXPECT_EQ(tokens.output_tokens, 0u);
  EXPECT_EQ(tokens.cost_usd, 0.0);
}

TEST(EvidenceDefaults, NullDataIsNoData) {
  // Null and missing data can no longer be told apart after the read.
  EXPECT_FALSE(
      read_ok<Evidence>(R"({"kind":"evaluator","description":"d","data":null})").data.has_value());
  EXPECT_FALSE(read_ok<Evidence>(R"({"kind":"evaluator","description":"d"})").data.has_value());
}

TEST(SkillMetaDefaults, GlobalScopeZeroStatsAndVersionOne) {
  const auto skill = read_ok<SkillMeta>(
      R"({"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})");
  EXPECT_TRUE(skill.scope.is_global());
  EXPECT_EQ(skill.when_to_apply, "");
  // The counts are unsigned, so a sum of zero stands for two zeros.
  EXPECT_EQ(skill.stats.success_count + skill.stats.fail_count, 0u);
  EXPECT_FALSE(skill.stats.degraded || skill.stats.broken_for_repair);
  EXPECT_EQ(skill.version, 1u);
}

TEST(DistilledSkillDefaults, EmptyCode) {
  // The nested trigger is in array form too: persona, url_pattern and task_keywords by position.
  EXPECT_EQ(
      read_ok<DistilledSkill>(
          R"({"name":"n","description":"d","when_to_apply":"w","scope":{"domain":"web"},"source":"s","domain":"web","trigger":["","",[]]})")
          .code,
      "");
}

TEST(TaskDefaults, NoLastRunWhetherMissingOrNull) {
  // The fragment brings its own comma, so the text stays valid JSON with it and without it.
  for (std::string_view last_run : {"", R"("last_run_at":null,)"}) {
    const std::string text =
        R"({"id":"i","name":"n","prompt":"p","trigger":"manual","schedule":"","watch_path":"","agent_metadata":{},"max_turns":1,"system_prompt":"","status":"pending","created_at":"2024-05-01T12:00:00Z",)" +
        std::string(last_run) + R"("run_count":0,"executions":[],"enabled":true})";
    EXPECT_FALSE(read_ok<Task>(text).last_run_at.has_value()) << text;
  }
}

TEST(TaskExecutionDefaults, NoFinishErrorOrDuration) {
  const auto run = read_ok<TaskExecution>(
      R"({"execution_id":"e","started_at":"2024-05-01T12:00:00Z","status":"running","answer":""})");
  EXPECT_FALSE(run.finished_at || run.error || run.duration_ms);
}

}  // namespace
}  // namespace kel::formats
