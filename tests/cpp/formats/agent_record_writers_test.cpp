// The writers of the agent-side records: keys in declaration order, the
// members each record leaves out or writes as null, and round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/reader.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "formats/consolidation_report.h"
#include "formats/multi_agent_results.h"
#include "formats/skill_records.h"
#include "formats/task_records.h"
#include "formats/trace_event.h"

namespace kel::formats {
namespace {

// Reads `text` as T and writes it back compactly.
template <class T>
std::string round_trip(std::string_view text) {
  // A failed read comes back as text starting with "error ", which can never equal the JSON a test
  // expects, so EXPECT_EQ prints the reader's message instead of the test dereferencing an empty
  // result.
  auto read = json::read_text<T>(text);
  return read ? json::write_compact(*read) : "error " + read.error().display();
}

// Leaves error, outcome and tokens unset, so callers get the shortest form of the record. The
// multi-agent test below builds its nested outputs from this too, so a changed number here also
// changes the expected text of the first test.
AgentOutput plain_output(std::string name, std::string answer) {
  AgentOutput out;
  out.name = std::move(name);
  out.answer = std::move(answer);
  out.turns = 2;
  out.tool_calls = 1;
  out.duration_ms = 3.5;
  return out;
}

TEST(AgentRecordWriters, AgentOutputWritesErrorAlwaysAndOutcomeAndTokensOnlyWhenPresent) {
  EXPECT_EQ(write_agent_output_json(plain_output("a", "b")),
            R"({"name":"a","answer":"b","turns":2,"tool_calls":1,"duration_ms":3.5,"error":null})");
  // Here error is an empty string and must stay "" rather than turn into null: present but empty
  // differs from absent. The evidence list covers both forms of data, a null and a nested object
  // whose 1 stays an integer while 2.5 stays a fraction.
  const std::string full =
      R"({"name":"a","answer":"b","turns":2,"tool_calls":1,"duration_ms":3.5,"error":"",)"
      R"("outcome":{"status":"give_up","summary":"s","evidence":[{"kind":"stop_reason","description":"d","data":null},)"
      R"({"kind":"tool_result","description":"e","data":{"k":[1,2.5]}}],)"
      R"("metrics":{"turns":1,"tool_calls":2,"duration_ms":3.0,"retries":4,"actions_succeeded":5,"actions_failed":6},)"
      R"("timestamp":"2024-05-01T12:00:00.000000001Z"},"tokens":{"input_tokens":7,"output_tokens":8,"cost_usd":0.25}})";
  // Comparing text with text checks reader and writer together: a member the reader drops, or the
  // writer reorders, makes the strings differ.
  EXPECT_EQ(round_trip<AgentOutput>(full), full);
}

TEST(AgentRecordWriters, AgentSpecWritesAllSixKeys) {
  AgentSpec spec;
  spec.name = "worker";
  // The quote and the newline must each be escaped on output. The expected text is a raw string,
  // so its \" and \n are two characters each, just as they appear in the JSON.
  spec.system_prompt = "be \"brief\"\n";
  // The repeated name shows that tools is kept as a list, with order and duplicates preserved.
  // cache_control is never set below, yet it is still expected, as false.
  spec.tools = {"search", "search"};
  spec.max_turns = 4;
  spec.metadata["n"] = 1;
  EXPECT_EQ(
      write_agent_spec_json(spec),
      R"({"name":"worker","system_prompt":"be \"brief\"\n","tools":["search","search"],"max_turns":4,)"
      R"("metadata":{"n":1},"cache_control":false})");
  EXPECT_EQ(round_trip<AgentSpec>(write_agent_spec_json(spec)), write_agent_spec_json(spec));
}

TEST(AgentRecordWriters, NestedOutcomeRecordsAndNamesHaveTheirOwnWriters) {
  // Empty braces give default records, which pins the number formats: integer members print as 0,
  // while cost_usd and duration_ms print as 0.0.
  EXPECT_EQ(write_token_accounting_json({}),
            R"({"input_tokens":0,"output_tokens":0,"cost_usd":0.0})");
  EXPECT_EQ(write_evidence_json({EvidenceKind::evaluator, "d", std::nullopt}),
            R"({"kind":"evaluator","description":"d","data":null})");
  EXPECT_EQ(
      write_outcome_metrics_json({}),
      R"({"turns":0,"tool_calls":0,"duration_ms":0.0,"retries":0,"actions_succeeded":0,"actions_failed":0})");
  // The name writers return a complete JSON string, quotes included, so the result can be placed
  // in a document as it is.
  EXPECT_EQ(write_outcome_status_json(OutcomeStatus::partial_success), R"("partial_success")");
  EXPECT_EQ(write_evidence_kind_json(EvidenceKind::external_verification),
            R"("external_verification")");
  EXPECT_EQ(write_task_trigger_json(TaskTrigger::file_watch), R"("file_watch")");
  EXPECT_EQ(write_task_status_json(TaskStatus::disabled), R"("disabled")");
}

TEST(AgentRecordWriters, TraceEventLeavesOutAbsentNumbersAndStates) {
  // An empty object is a valid event. Its kind becomes an empty string and action_id, tool and
  // data are written as null, whereas duration_ms, both states and reward vanish when absent.
  EXPECT_EQ(round_trip<TraceEvent>("{}"),
            R"({"kind":"","action_id":null,"tool":null,"data":null})");
  // state_after is an empty object, which counts as present and is therefore written. Only a
  // missing state is left out.
  const std::string full =
      R"({"kind":"action_failed","action_id":"a1","tool":"t","data":{"error":"x"},"duration_ms":12.0,)"
      R"("state_before":{"k":1},"state_after":{},"reward":-0.5})";
  EXPECT_EQ(round_trip<TraceEvent>(full), full);
}

Task sample_task() {
  Task task;
  task.id = "0123456789";
  task.name = "nightly";
  task.prompt = "summarise";
  task.trigger = TaskTrigger::interval;
  task.schedule = "1h";
  task.agent_metadata["team"] = "ops";
  task.max_turns = 10;
  task.status = TaskStatus::scheduled;
  // Seconds since the epoch, then nanoseconds: 1714564800 is 2024-05-01T12:00:00Z. The three times
  // in this task cover three fraction widths: 123456789 prints as .123456789, 0 prints no
  // fraction, and 500000000 prints as .500.
  task.created_at = core::Timestamp{1714564800, 123456789};
  task.run_count = 1;
  TaskExecution run;
  run.execution_id = "e1";
  run.started_at = core::Timestamp{1714564801, 0};
  run.finished_at = core::Timestamp{1714564802, 500000000};
  run.status = TaskStatus::failed;
  run.error = "boom";
  run.duration_ms = 1500;
  // The list takes a copy of run, so run must be complete by this point. A field set on it later
  // would not reach the task.
  task.executions = {run};
  task.last_run_at = run.started_at;
  task.enabled = true;
  return task;
}

TEST(AgentRecordWriters, TaskWritesEveryKeyAndReadsBackFromCompactAndIndentedText) {
  const Task task = sample_task();
  const std::string compact = write_task_json(task);
  EXPECT_EQ(
      compact,
      R"({"id":"0123456789","name":"nightly","prompt":"summarise","trigger":"interval","schedule":"1h",)"
      R"("watch_path":"","agent_metadata":{"team":"ops"},"max_turns":10,"system_prompt":"","status":"scheduled",)"
      R"("created_at":"2024-05-01T12:00:00.123456789Z","last_run_at":"2024-05-01T12:00:01Z","run_count":1,)"
      R"("executions":[{"execution_id":"e1","started_at":"2024-05-01T12:00:01Z",)"
      R"("finished_at":"2024-05-01T12:00:02.500Z","status":"failed","answer":"","error":"boom",)"
      R"("duration_ms":1500.0}],"enabled":true})");
  // The indented text goes through the parser and is then written compactly, so whitespace is the
  // only difference allowed between the two forms. The ASSERT ends the test before a failed result
  // is dereferenced.
  auto from_file = parse_task_json(json::write_pretty(task));
  ASSERT_TRUE(from_file) << from_file.error().display();
  EXPECT_EQ(write_task_json(*from_file), compact);
}

TEST(AgentRecordWriters, NewTaskAndRunningExecutionWriteNullsNotOmissions) {
  // Nothing is set, so the expected text documents the defaults: trigger manual, status pending,
  // created_at at the epoch, and last_run_at as null rather than missing.
  Task task;
  EXPECT_EQ(
      write_task_json(task),
      R"({"id":"","name":"","prompt":"","trigger":"manual","schedule":"","watch_path":"","agent_metadata":{},)"
      R"("max_turns":0,"system_prompt":"","status":"pending","created_at":"1970-01-01T00:00:00Z",)"
      R"("last_run_at":null,"run_count":0,"executions":[],"enabled":false})");
  TaskExecution running;
  running.execution_id = "e";
  running.status = TaskStatus::running;
  const std::string text = write_task_execution_json(running);
  EXPECT_EQ(
      text,
      R"({"execution_id":"e","started_at":"1970-01-01T00:00:00Z","finished_at":null,"status":"running",)"
      R"("answer":"","error":null,"duration_ms":null})");
  EXPECT_EQ(round_trip<TaskExecution>(text), text);
  // JSON has no infinity, so the writer emits null and the text equals that of a run with no
  // duration. The value stays set for the list check below, which relies on the same result.
  running.duration_ms = std::numeric_limits<double>::infinity();
  EXPECT_EQ(write_task_execution_json(running), text);
  EXPECT_EQ(write_task_execution_list_json({}), "[]");
  EXPECT_EQ(write_task_execution_list_json({running, running}), "[" + text + "," + text + "]");
}

TEST(AgentRecordWriters, SkillTextWritersKeepDeclarationOrderAndValueWritersSortKeys) {
  SkillMeta skill;
  skill.name = "login";
  skill.code = "c";
  skill.platform = "web";
  skill.description = "d";
  skill.trigger = {"p", "*://x/*", {"sign", "in"}};
  skill.scope = SkillScope::of_domain("x.com");
  skill.stats = {3, 1, true, false};
  // Writing the struct directly keeps declaration order, while going through a json::Value sorts
  // the keys at every level, nested stats and trigger included. Both orders are pinned, so code
  // that compares stored text must not mix the two routes.
  const std::string stored = json::write_compact(skill);
  EXPECT_EQ(
      stored,
      R"({"name":"login","code":"c","platform":"web","description":"d","trigger":{"persona":"p",)"
      R"("url_pattern":"*://x/*","task_keywords":["sign","in"]},"scope":{"domain":"x.com"},"when_to_apply":"",)"
      R"("stats":{"success_count":3,"fail_count":1,"degraded":true,"broken_for_repair":false},"version":1})");
  EXPECT_EQ(round_trip<SkillMeta>(stored), stored);
  EXPECT_EQ(
      json::to_compact(skill_meta_to_value(skill)),
      R"({"code":"c","description":"d","name":"login","platform":"web","scope":{"domain":"x.com"},)"
      R"("stats":{"broken_for_repair":false,"degraded":true,"fail_count":1,"success_count":3},)"
      R"("trigger":{"persona":"p","task_keywords":["sign","in"],"url_pattern":"*://x/*"},"version":1,)"
      R"("when_to_apply":""})");
  EXPECT_EQ(write_skill_stats_json(skill.stats),
            R"({"success_count":3,"fail_count":1,"degraded":true,"broken_for_repair":false})");
  EXPECT_EQ(json::to_compact(skill_stats_to_value(skill.stats)),
            R"({"broken_for_repair":false,"degraded":true,"fail_count":1,"success_count":3})");
  EXPECT_EQ(write_skill_trigger_json(skill.trigger),
            R"({"persona":"p","url_pattern":"*://x/*","task_keywords":["sign","in"]})");
  EXPECT_EQ(json::to_compact(skill_trigger_to_value(skill.trigger)),
            R"({"persona":"p","task_keywords":["sign","in"],"url_pattern":"*://x/*"})");
}

TEST(AgentRecordWriters, DistilledSkillWithoutCodeIsWrittenWithEmptyCode) {
  // The input is the array form, matched by position: seven elements fill name through trigger,
  // and the trigger is itself an array of three. The eighth member, code, has no element and reads
  // as an empty string.
  EXPECT_EQ(
      round_trip<DistilledSkill>(R"(["n","d","w","global","s","x",["","",[]]])"),
      R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"s","domain":"x",)"
      R"("trigger":{"persona":"","url_pattern":"","task_keywords":[]},"code":""})");
}

TEST(AgentRecordWriters, ConsolidationReportInTextAndValueOrder) {
  ConsolidationReport report;
  report.expired_pruned = 1;
  report.domains_evolved = {"web"};
  // NaN has no JSON form either. Both the text writer and the value writer must turn it into null
  // instead of failing or dropping the key.
  report.embedding_coverage = std::nan("");
  EXPECT_EQ(
      write_consolidation_report_json(report),
      R"({"expired_pruned":1,"superseded_gc":0,"stale_embeddings_removed":0,"nodes_embedded":0,)"
      R"("domains_evolved":["web"],"total_nodes":0,"total_edges":0,"embedding_coverage":null,)"
      R"("trajectory_insights":0,"model_insights":0,"turns_compacted":0,"summaries_created":0,)"
      R"("conv_facts_extracted":0})");
  EXPECT_EQ(
      json::to_compact(consolidation_report_to_value(report)),
      R"({"conv_facts_extracted":0,"domains_evolved":["web"],"embedding_coverage":null,"expired_pruned":1,)"
      R"("model_insights":0,"nodes_embedded":0,"stale_embeddings_removed":0,"summaries_created":0,)"
      R"("superseded_gc":0,"total_edges":0,"total_nodes":0,"trajectory_insights":0,"turns_compacted":0})");
}

TEST(AgentRecordWriters, MultiAgentResultsNeverLeaveOutAKey) {
  const AgentOutput a = plain_output("a", "yes");
  // The expected strings below splice in the writer's own output for the nested record, so these
  // checks cover only the surrounding keys and their order. The nested text is pinned by the first
  // test.
  const std::string a_text = write_agent_output_json(a);
  EXPECT_EQ(write_swarm_result_json({"t", {}, "sum"}),
            R"({"task":"t","outputs":[],"final_summary":"sum"})");
  // Two rounds, the second without outputs: it must appear as [] so that rounds keep their
  // positions.
  EXPECT_EQ(write_supervisor_result_json({"t", {{a, a}, {}}, {"more"}, "", false}),
            R"({"task":"t","rounds":[[)" + a_text + "," + a_text +
                R"(],[]],"supervisor_feedback":["more"],"final_answer":"","approved":false})");
  EXPECT_EQ(write_map_reduce_result_json({"t", {a}, "r"}),
            R"({"task":"t","map_outputs":[)" + a_text + R"(],"reduced_answer":"r"})");
  EXPECT_EQ(write_pipeline_result_json({"t", {a}, "yes"}),
            R"({"task":"t","stages":[)" + a_text + R"(],"final_answer":"yes"})");
  EXPECT_EQ(write_vote_result_json({"t", {a}, "yes", 1.0}),
            R"({"task":"t","votes":[)" + a_text + R"(],"winner":"yes","agreement_ratio":1.0})");
}

}  // namespace
}  // namespace kel::formats
