// The reading rules as the agent-side records exercise them: one table per
// rule, each row a record, an input text and the answer (the record written
// back, or the exact message with its position).
#include <gtest/gtest.h>

#include "agent_record_reads.h"
#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "formats/browse_script.h"
#include "formats/multi_agent_results.h"
#include "formats/skill_records.h"
#include "formats/task_records.h"
#include "formats/trace_event.h"

namespace kel::formats {
namespace {

using testing::read_text_as;
using testing::ReadCase;

// Pins how the agent-side records are read from JSON text and written back, one rule per test. A
// test lists its rows in a table, and expect_reads runs a row's reader on its input and compares
// the answer as one string: "ok " with the compact record, or "error " with the message and
// position. Since wording and columns are compared exactly, a change in member order, in a default
// or in the moment a failure is noticed shows up here. Rows share no state, so they can be added
// or moved freely.
constexpr auto spec = read_text_as<AgentSpec>;
// These names are function pointers to instances of read_text_as, which is the type that
// ReadCase::read takes, so a row can start with a short name.
constexpr auto output = read_text_as<AgentOutput>;
constexpr auto tokens = read_text_as<TokenAccounting>;
constexpr auto outcome = read_text_as<AgentOutcome>;
constexpr auto evidence = read_text_as<Evidence>;
constexpr auto metrics = read_text_as<OutcomeMetrics>;
constexpr auto trace = read_text_as<TraceEvent>;
constexpr auto skill = read_text_as<SkillMeta>;
constexpr auto trigger = read_text_as<SkillTrigger>;
constexpr auto stats = read_text_as<SkillStats>;
constexpr auto distilled = read_text_as<DistilledSkill>;
constexpr auto task = read_text_as<Task>;
constexpr auto execution = read_text_as<TaskExecution>;
constexpr auto cookie = read_text_as<CookieParam>;
constexpr auto session = read_text_as<SessionRef>;
constexpr auto script = read_text_as<BrowseScript>;
// An operation differs from the plain records in where its errors stand. The op tag is checked as
// soon as it is read, but the other members are held until the operation is complete, so their
// faults are reported at its closing brace. For {"op":"scroll","delta_y":2147483648} that is
// column 36, although the number ends at 35.
constexpr auto op = read_text_as<BrowseOp>;

// Missing members are noticed when the closing brace has been read, so the column is that of the
// brace. If several are missing, the one declared first is named, whatever the order of the keys
// in the text. Moving a member in its record's declaration therefore changes these messages.
TEST(AgentRecordRules, RequiredMembersAreReportedInDeclarationOrder) {
  // {"platform":"p"} lacks several members and reports name at column 16, its last character. A
  // key spelled Name does not count as name. For "stats":{} the brace of the inner object ends the
  // read, at column 87, before the outer object closes at 88.
  const ReadCase cases[] = {
      {spec, R"({"system_prompt":"s","max_turns":1,"metadata":{}})",
       "error missing field `name` at line 1 column 49"},
      {spec, R"({"name":"a","system_prompt":"s","tools":[],"max_turns":1})",
       "error missing field `metadata` at line 1 column 57"},
      {output, R"({"answer":"b","turns":1,"tool_calls":0})",
       "error missing field `name` at line 1 column 39"},
      {outcome, R"({"summary":"s","evidence":[],"metrics":[1,0,5,0,0,0]})",
       "error missing field `status` at line 1 column 53"},
      {skill, R"({"platform":"p"})", "error missing field `name` at line 1 column 16"},
      {skill, R"({"Name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]]})",
       "error missing field `name` at line 1 column 77"},
      {skill,
       R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]],"stats":{}})",
       "error missing field `success_count` at line 1 column 87"},
      {stats, R"({"success_count":1,"fail_count":2,"degraded":true})",
       "error missing field `broken_for_repair` at line 1 column 50"},
      {distilled,
       R"({"name":"n","description":"d","when_to_apply":"w","source":"s","domain":"x","trigger":["","",[]]})",
       "error missing field `scope` at line 1 column 97"},
      {task,
       R"({"id":"i","name":"n","prompt":"p","trigger":"manual","schedule":"","agent_metadata":{},"max_turns":1,"system_prompt":"","status":"pending","created_at":"2024-05-01T12:00:00Z","run_count":0,"executions":[],"enabled":true})",
       "error missing field `watch_path` at line 1 column 220"},
      {task,
       R"({"id":"i","prompt":"p","trigger":"manual","schedule":"","watch_path":"","agent_metadata":{},"max_turns":1,"system_prompt":"","created_at":"2024-05-01T12:00:00Z","run_count":0,"executions":[],"enabled":true})",
       "error missing field `name` at line 1 column 206"},
      {cookie, R"({"name":"n","value":"v"})", "error missing field `domain` at line 1 column 24"},
      {cookie, R"({"value":"v"})", "error missing field `name` at line 1 column 13"},
      {session, R"({"service":"s"})", "error missing field `key` at line 1 column 15"},
      {script, R"({"session_ref":null})", "error missing field `operations` at line 1 column 20"},
  };
  // A mismatch is recorded with its input and the loop goes on, so one run shows the failing rows
  // of the whole table.
  testing::expect_reads(cases);
}

// For an optional member null means no value. A member with a default gets that default when its
// key is missing, but a null that is present goes to the reader of the member's own type and is
// refused there. Giving such a member an optional type would loosen what is accepted.
TEST(AgentRecordRules, OptionalMembersTakeNullAndDefaultedMembersRefuseIt) {
  // Absent members are written back in two ways: error, action_id and tool appear as null, while
  // outcome, tokens, state_after and reward are left out. An empty error string or a false data
  // value is a value and is kept. Most refusals stand at the end of the null, such as column 91
  // for version; scope takes a string or an object, so it fails at the first letter of its null,
  // column 86.
  const ReadCase cases[] = {
      {output, R"({"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12,"error":""})",
       R"(ok {"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12.0,"error":""})"},
      {output,
       R"({"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12,"error":null,"outcome":null,"tokens":null})",
       R"(ok {"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null})"},
      {evidence, R"({"kind":"tool_result","description":"d","data":null})",
       R"(ok {"kind":"tool_result","description":"d","data":null})"},
      {evidence, R"({"kind":"tool_result","description":"d","data":false})",
       R"(ok {"kind":"tool_result","description":"d","data":false})"},
      {trace, R"({"state_before":{},"state_after":null,"reward":null,"duration_ms":12})",
       R"(ok {"kind":"","action_id":null,"tool":null,"data":null,"duration_ms":12.0,"state_before":{}})"},
      {cookie, R"({"name":"n","value":"v","domain":"d","same_site":null})",
       R"(ok {"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":null})"},
      {spec,
       R"({"name":"a","system_prompt":"s","tools":[],"max_turns":1,"metadata":{},"cache_control":null})",
       "error invalid type: null, expected a boolean at line 1 column 91"},
      {trace, R"({"kind":null})",
       "error invalid type: null, expected a string at line 1 column 12"},
      {tokens, R"({"input_tokens":null})",
       "error invalid type: null, expected u64 at line 1 column 20"},
      {skill,
       R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]],"when_to_apply":null})",
       "error invalid type: null, expected a string at line 1 column 97"},
      {skill,
       R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]],"stats":null})",
       "error invalid type: null, expected struct SkillStats at line 1 column 89"},
      {skill,
       R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]],"version":null})",
       "error invalid type: null, expected u64 at line 1 column 91"},
      {skill,
       R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]],"scope":null})",
       "error expected value at line 1 column 86"},
      {distilled,
       R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"s","domain":"x","trigger":["","",[]],"code":null})",
       "error invalid type: null, expected a string at line 1 column 125"},
      {cookie, R"({"name":"n","value":"v","domain":"d","path":null})",
       "error invalid type: null, expected a string at line 1 column 48"},
      {outcome,
       R"({"status":"success","summary":"s","evidence":[],"metrics":null,"timestamp":"2024-05-01T12:00:00Z"})",
       "error invalid type: null, expected struct OutcomeMetrics at line 1 column 62"},
      {task,
       R"({"id":"i","name":"n","prompt":"p","trigger":"manual","schedule":"","watch_path":"","agent_metadata":{},"max_turns":1,"system_prompt":"","status":"pending","created_at":"2024-05-01T12:00:00Z","run_count":0,"executions":null,"enabled":true})",
       "error invalid type: null, expected a sequence at line 1 column 222"},
  };
  testing::expect_reads(cases);
}

// A repeated key is recognised by the key having been seen, not by the member holding a value, so
// a first null does not make room for a second one. The values do not matter either: status is
// refused with running and then failed.
TEST(AgentRecordRules, RepeatedKeysAreRefusedEvenAfterNull) {
  // For a plain record the error stands at the end of the second key, before its value is read.
  // The op tag behaves the same, at column 18, while a second url is reported at the closing
  // brace, column 37. Metadata is a free map, not a record: its second "a" replaces the first, and
  // repeated list elements are both kept.
  const ReadCase cases[] = {
      {output,
       R"({"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12,"error":null,"error":"x"})",
       "error duplicate field `error` at line 1 column 87"},
      {skill,
       R"({"name":"n","code":"c","platform":"p","description":"d","trigger":["","",[]],"trigger":["","",[]]})",
       "error duplicate field `trigger` at line 1 column 86"},
      {task,
       R"({"id":"i","name":"n","prompt":"p","trigger":"manual","schedule":"","watch_path":"","agent_metadata":{},"max_turns":1,"system_prompt":"","status":"pending","created_at":"2024-05-01T12:00:00Z","last_run_at":null,"last_run_at":null,"run_count":0,"executions":[],"enabled":true})",
       "error duplicate field `last_run_at` at line 1 column 223"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01T12:00:00Z","status":"running","status":"failed","answer":""})",
       "error duplicate field `status` at line 1 column 83"},
      {script, R"({"operations":[],"session_ref":null,"session_ref":null})",
       "error duplicate field `session_ref` at line 1 column 49"},
      {op, R"({"op":"click","op":"click","element_id":"e"})",
       "error duplicate field `op` at line 1 column 18"},
      {op, R"({"op":"navigate","url":"u","url":"v"})",
       "error duplicate field `url` at line 1 column 37"},
      {spec,
       R"({"name":"a","system_prompt":"s","tools":["x","x"],"max_turns":1,"metadata":{"a": 1, "a": {"b": [true]}}})",
       R"(ok {"name":"a","system_prompt":"s","tools":["x","x"],"max_turns":1,"metadata":{"a":{"b":[true]}},"cache_control":false})"},
  };
  testing::expect_reads(cases);
}

// In array form elements fill the members in declaration order. When the array ends early, the
// remaining members take their defaults up to the first one that has none, and there the read
// fails. Being optional is not enough: error and data may be missing from an object, but their
// place in an array has to be filled, if need be with null.
TEST(AgentRecordRules, ArrayFormStopsAtTheFirstMemberWithoutDefault) {
  // An output of five elements fails at error; a sixth null is enough, as outcome and tokens can
  // be left off. The reported length is the position of the member that could not be filled, not
  // the number of elements present: an empty session array says 1, because service was passed over
  // and key, the second member, was not. Extra elements are refused where they start, so the ninth
  // trace element is an error at column 39.
  const ReadCase cases[] = {
      {output, R"(["a","b",1,0,12])",
       "error invalid length 5, expected struct AgentOutput with 8 elements at line 1 column 16"},
      {output, R"(["a","b",1,0,12,null])",
       R"(ok {"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":12.0,"error":null})"},
      {spec, R"(["a","s",[],1,{}])",
       R"(ok {"name":"a","system_prompt":"s","tools":[],"max_turns":1,"metadata":{},"cache_control":false})"},
      {spec, R"(["a","s",[],1])",
       "error invalid length 4, expected struct AgentSpec with 6 elements at line 1 column 14"},
      {tokens, "[5]", R"(ok {"input_tokens":5,"output_tokens":0,"cost_usd":0.0})"},
      {trace, R"(["k","a","t"])", R"(ok {"kind":"k","action_id":"a","tool":"t","data":null})"},
      {trace, R"(["k","a","t",{"x":[1]},1,{},{"s":null},0.5])",
       R"(ok {"kind":"k","action_id":"a","tool":"t","data":{"x":[1]},"duration_ms":1.0,"state_before":{},"state_after":{"s":null},"reward":0.5})"},
      {trace, R"(["k","a","t",null,null,null,null,null,9])",
       "error trailing characters at line 1 column 39"},
      {evidence, R"(["tool_result","d"])",
       "error invalid length 2, expected struct Evidence with 3 elements at line 1 column 19"},
      {metrics, "[1,2,3,4,5]",
       "error invalid length 5, expected struct OutcomeMetrics with 6 elements at line 1 column "
       "11"},
      {outcome, R"(["done","s",[]])",
       "error invalid length 3, expected struct AgentOutcome with 5 elements at line 1 column 15"},
      {skill, R"(["n","c","p","d",["","",[]]])",
       R"(ok {"name":"n","code":"c","platform":"p","description":"d","trigger":{"persona":"","url_pattern":"","task_keywords":[]},"scope":"global","when_to_apply":"","stats":{"success_count":0,"fail_count":0,"degraded":false,"broken_for_repair":false},"version":1})"},
      {skill, R"(["n","c","p","d"])",
       "error invalid length 4, expected struct SkillMeta with 9 elements at line 1 column 17"},
      {skill, R"(["n","c","p","d",["","",[]],"global","w",[1,2,true,false],3,"extra"])",
       "error trailing characters at line 1 column 61"},
      {trigger, R"(["",""])",
       "error invalid length 2, expected struct SkillTrigger with 3 elements at line 1 column 7"},
      {stats, "[1,2,true]",
       "error invalid length 3, expected struct SkillStats with 4 elements at line 1 column 10"},
      {distilled, R"(["n","d","w","global","s","x",["","",[]]])",
       R"(ok {"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"s","domain":"x","trigger":{"persona":"","url_pattern":"","task_keywords":[]},"code":""})"},
      {distilled, R"(["n","d","w","global","s","x"])",
       "error invalid length 6, expected struct DistilledSkill with 8 elements at line 1 column "
       "30"},
      {task,
       R"(["i","n","p","once","","",{},1,"","pending","2024-05-01T12:00:00Z",null,0,[],true])",
       R"(ok {"id":"i","name":"n","prompt":"p","trigger":"once","schedule":"","watch_path":"","agent_metadata":{},"max_turns":1,"system_prompt":"","status":"pending","created_at":"2024-05-01T12:00:00Z","last_run_at":null,"run_count":0,"executions":[],"enabled":true})"},
      {task, R"(["i","n","p","once","","",{},1,"","pending","2024-05-01T12:00:00Z",null,0,[]])",
       "error invalid length 14, expected struct Task with 15 elements at line 1 column 77"},
      {execution, R"(["e","2024-05-01T12:00:00Z",null,"failed","",null])",
       "error invalid length 6, expected struct TaskExecution with 7 elements at line 1 column 50"},
      {execution, R"(["e","2024-05-01T12:00:00Z",null,"failed","",null,1500])",
       R"(ok {"execution_id":"e","started_at":"2024-05-01T12:00:00Z","finished_at":null,"status":"failed","answer":"","error":null,"duration_ms":1500.0})"},
      {cookie, R"(["n","v"])",
       "error invalid length 2, expected struct CookieParam with 7 elements at line 1 column 9"},
      {cookie, R"(["n","v","d","/p",true,true,"Lax",1])",
       "error trailing characters at line 1 column 35"},
      {script, "[[]]", R"(ok {"operations":[],"session_ref":null})"},
      {script, "[]",
       "error invalid length 0, expected struct BrowseScript with 2 elements at line 1 column 2"},
      {script, "[[],null,1]", "error trailing characters at line 1 column 10"},
      {session, R"(["s","k"])", R"(ok {"service":"s","key":"k"})"},
      {session, "[]",
       "error invalid length 1, expected struct SessionRef with 2 elements at line 1 column 2"},
  };
  testing::expect_reads(cases);
}

// A name can be given as a string or as an object with that name as its one key and null as the
// value; both are written back as the string. Matching is exact, with no folding of case and no
// trimming, so "Manual" and " parallel" are unknown. The message lists the accepted names in a
// fixed order.
TEST(AgentRecordRules, NamesAreExactStringsOrOneKeyObjectsWithNull) {
  // Kept local because no other test reads a bare name; task_trigger is named apart from trigger,
  // which reads the SkillTrigger record.
  constexpr auto status = read_text_as<OutcomeStatus>;
  constexpr auto kind = read_text_as<EvidenceKind>;
  constexpr auto task_trigger = read_text_as<TaskTrigger>;
  constexpr auto task_status = read_text_as<TaskStatus>;
  constexpr auto mode = read_text_as<SwarmMode>;
  // An unknown string is reported at its closing quote, column 9 for "Success". Input that is
  // neither string nor object fails at its first character, column 1. In the object form the brace
  // has to follow the null: with a second key the error stands at column 19, where the first null
  // ends.
  const ReadCase cases[] = {
      {status, R"({"done":null})", R"(ok "done")"},
      {status, R"("Success")",
       "error unknown variant `Success`, expected one of `success`, `partial_success`, `give_up`, "
       "`timeout`, "
       "`failure`, `done` at line 1 column 9"},
      {status, R"({"done":1})",
       "error invalid type: integer `1`, expected unit at line 1 column 9"},
      {status, "null", "error expected value at line 1 column 1"},
      {status, "3", "error expected value at line 1 column 1"},
      {kind, R"({"tool_result":null})", R"(ok "tool_result")"},
      {kind, R"({"tool_result":null,"evaluator":null})",
       "error expected value at line 1 column 19"},
      {task_trigger, R"({"manual":null})", R"(ok "manual")"},
      {task_trigger, R"("Manual")",
       "error unknown variant `Manual`, expected one of `once`, `cron`, `interval`, `file_watch`, "
       "`manual` at line 1 "
       "column 8"},
      {task_trigger, "4", "error expected value at line 1 column 1"},
      {task_status, R"("done")",
       "error unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`, "
       "`scheduled`, "
       "`disabled` at line 1 column 6"},
      {mode, R"("debate")", R"(ok "debate")"},
      {mode, R"(" parallel")",
       "error unknown variant ` parallel`, expected one of `parallel`, `sequential`, `debate` at "
       "line 1 column 11"},
      {mode, "{}", "error expected value at line 1 column 2"},
      {mode, "{1:null}",
       "error invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {op, R"({"op":"Click","element_id":"e"})",
       "error unknown variant `Click`, expected one of `navigate`, `observe`, `click`, `type`, "
       "`scroll`, `keypress`, "
       "`wait`, `set_cookies`, `set_extra_headers`, `set_local_storage` at line 1 column 13"},
  };
  testing::expect_reads(cases);
}

// Times are converted to UTC on reading and written with Z, so the original offset is lost while
// the instant and its nanoseconds are kept. An offset or zone is required: a time without one is
// an error and is not taken as UTC.
TEST(AgentRecordRules, DateTimesReadAnyOffsetIntoUtc) {
  // 12:00 at +01:00 becomes 11:00Z, 12:00 at +0530 becomes 06:30Z, and 14:30:00.25 at +02:00
  // becomes 12:30:00.250Z, with the fraction padded to three digits. A space or a small t may
  // stand for T, utc for Z, and trailing blanks are ignored, but other trailing text is not. The
  // error column is the closing quote of the string and not the faulty character: the time without
  // a zone fails at column 54.
  const ReadCase cases[] = {
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01 12:00:00.123456789+01:00","status":"completed","answer":"a"})",
       R"(ok {"execution_id":"e","started_at":"2024-05-01T11:00:00.123456789Z","finished_at":null,"status":"completed","answer":"a","error":null,"duration_ms":null})"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01t12:00:00 utc","status":"completed","answer":"a"})",
       R"(ok {"execution_id":"e","started_at":"2024-05-01T12:00:00Z","finished_at":null,"status":"completed","answer":"a","error":null,"duration_ms":null})"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01T12:00:00+0530","status":"completed","answer":"a"})",
       R"(ok {"execution_id":"e","started_at":"2024-05-01T06:30:00Z","finished_at":null,"status":"completed","answer":"a","error":null,"duration_ms":null})"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01T12:00:00Z ","status":"completed","answer":"a"})",
       R"(ok {"execution_id":"e","started_at":"2024-05-01T12:00:00Z","finished_at":null,"status":"completed","answer":"a","error":null,"duration_ms":null})"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01T12:00:00","status":"completed","answer":"a"})",
       "error premature end of input at line 1 column 54"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01","status":"completed","answer":"a"})",
       "error premature end of input at line 1 column 45"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01T12:00:00Z x","status":"completed","answer":"a"})",
       "error trailing input at line 1 column 57"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01X12:00:00Z","status":"completed","answer":"a"})",
       "error input contains invalid characters at line 1 column 55"},
      {execution,
       R"({"execution_id":"e","started_at":"2024-05-01T12:00:00+24:00","status":"completed","answer":"a"})",
       "error input is out of range at line 1 column 60"},
      {execution, R"({"execution_id":"e","started_at":12,"status":"completed","answer":"a"})",
       "error invalid type: integer `12`, expected an RFC 3339 formatted date and time string at "
       "line 1 column 35"},
      {outcome,
       R"({"status":"success","summary":"s","evidence":[],"metrics":[1,0,5,0,0,0],"timestamp":"2024-05-01 14:30:00.25+02:00"})",
       R"(ok {"status":"success","summary":"s","evidence":[],"metrics":{"turns":1,"tool_calls":0,"duration_ms":5.0,"retries":0,"actions_succeeded":0,"actions_failed":0},"timestamp":"2024-05-01T12:30:00.250Z"})"},
  };
  testing::expect_reads(cases);
}

// Unknown keys are dropped together with their values, however deeply nested, and do not come back
// when the record is written. The script is the exception and refuses them, so a misspelled key
// there cannot pass unnoticed.
TEST(AgentRecordRules, UnknownKeysAreSkippedExceptInTheScript) {
  // A key in the wrong case is an unknown key: Kind leaves kind at its empty default. What counts
  // as known depends on the operation, so observe skips a url of 5 without checking its type. The
  // script fails at the end of the unknown key, column 26 for comment, before reading its value.
  const ReadCase cases[] = {
      {spec,
       R"({"Name":"z","model":{"deep":[1,[2]]},"name":"a","system_prompt":"s","tools":[],"max_turns":1,"metadata":{}})",
       R"(ok {"name":"a","system_prompt":"s","tools":[],"max_turns":1,"metadata":{},"cache_control":false})"},
      {trace, R"({"Kind":"x","timestamp":"t"})",
       R"(ok {"kind":"","action_id":null,"tool":null,"data":null})"},
      {cookie, R"({"name":"n","value":"v","domain":"d","expires":12})",
       R"(ok {"name":"n","value":"v","domain":"d","path":"/","secure":false,"http_only":false,"same_site":null})"},
      {session, R"({"key":"k","extra":[1]})", R"(ok {"service":null,"key":"k"})"},
      {op, R"({"op":"keypress","key":"a","modifiers":["CTRL","Win"],"x":1})",
       R"(ok {"op":"keypress","key":"a","modifiers":["CTRL","Win"]})"},
      {op, R"({"op":"observe","url":5})", R"(ok {"op":"observe"})"},
      {script, R"({"operations":[],"comment":1})",
       "error unknown field `comment`, expected `operations` or `session_ref` at line 1 column 26"},
      {script, R"({"Operations":[]})",
       "error unknown field `Operations`, expected `operations` or `session_ref` at line 1 column "
       "13"},
  };
  testing::expect_reads(cases);
}

// Numbers are not converted between kinds, except that a floating point member takes an integer.
// The message tells two failures apart: invalid value for an integer outside the member's range,
// invalid type for a different kind of JSON value.
TEST(AgentRecordRules, NumbersKeepTheirMemberTypes) {
  // The u32 limit is tried on both sides: 4294967295 is read, 4294967296 is not. 1e2 is a whole
  // number but counts as floating point because of its notation, so turns refuses it as 100.0. The
  // string "3" is no number, and 1 is no boolean.
  const ReadCase cases[] = {
      {output, R"({"name":"a","answer":"b","turns":4294967295,"tool_calls":0,"duration_ms":2.5})",
       R"(ok {"name":"a","answer":"b","turns":4294967295,"tool_calls":0,"duration_ms":2.5,"error":null})"},
      {output, R"({"name":"a","answer":"b","turns":-1,"tool_calls":0,"duration_ms":1})",
       "error invalid value: integer `-1`, expected u32 at line 1 column 35"},
      {output, R"({"name":"a","answer":"b","turns":4294967296,"tool_calls":0,"duration_ms":1})",
       "error invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {output, R"({"name":"a","answer":"b","turns":1e2,"tool_calls":0,"duration_ms":1})",
       "error invalid type: floating point `100.0`, expected u32 at line 1 column 36"},
      {output, R"({"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":"3"})",
       "error invalid type: string \"3\", expected f64 at line 1 column 67"},
      {stats, R"({"success_count":1.0,"fail_count":0,"degraded":false,"broken_for_repair":false})",
       "error invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
      {stats, R"({"success_count":1,"fail_count":0,"degraded":1,"broken_for_repair":false})",
       "error invalid type: integer `1`, expected a boolean at line 1 column 46"},
      {op, R"({"op":"scroll","delta_y":-400})", R"(ok {"op":"scroll","delta_y":-400})"},
      {op, R"({"op":"scroll","delta_y":2147483648})",
       "error invalid value: integer `2147483648`, expected i32 at line 1 column 36"},
      {op, R"({"op":"wait","condition":"page_loaded","timeout_ms":-1})",
       "error invalid value: integer `-1`, expected u64 at line 1 column 55"},
  };
  testing::expect_reads(cases);
}

// Nothing is wrapped or reinterpreted: a single string does not become a list of one, and an empty
// array does not pass for an empty map or the other way round.
TEST(AgentRecordRules, ListsAndMapsTakeOnlyTheirJsonKinds) {
  // The column shows how far the reader had got. A wrong scalar is consumed first, so "search" is
  // reported at its closing quote, column 48. A wrong container is refused before it is opened, so
  // metadata with [] gives column 68, the colon in front of the bracket. A list is checked element
  // by element and fails at the 1 after "a".
  const ReadCase cases[] = {
      {spec, R"({"name":"a","system_prompt":"s","tools":"search","max_turns":1,"metadata":{}})",
       "error invalid type: string \"search\", expected a sequence at line 1 column 48"},
      {spec, R"({"name":"a","system_prompt":"s","tools":["a",1],"max_turns":1,"metadata":{}})",
       "error invalid type: integer `1`, expected a string at line 1 column 46"},
      {spec, R"({"name":"a","system_prompt":"s","tools":[],"max_turns":1,"metadata":[]})",
       "error invalid type: sequence, expected a map at line 1 column 68"},
      {trace, R"({"state_before":[]})",
       "error invalid type: sequence, expected a map at line 1 column 16"},
      {trigger, R"({"persona":"","url_pattern":"","task_keywords":"k"})",
       "error invalid type: string \"k\", expected a sequence at line 1 column 50"},
      {outcome,
       R"({"status":"success","summary":"s","evidence":{},"metrics":[1,0,5,0,0,0],"timestamp":"2024-05-01T12:00:00Z"})",
       "error invalid type: map, expected a sequence at line 1 column 45"},
      {op, R"({"op":"set_extra_headers","headers":{"a":1}})",
       "error invalid type: integer `1`, expected a string at line 1 column 44"},
  };
  testing::expect_reads(cases);
}

// A failing member, list element or held operation ends the read of the whole record.
TEST(AgentRecordRules, NestedFailuresEndTheWholeRead) {
  // No partial record comes back, even if earlier elements were good: the second evidence entry
  // lacks its description and ends the read at column 95, its own brace. The cookie list belongs
  // to an operation, so its short array is reported at column 82, where the operation ends. In the
  // array form of an operation the tag comes first and is not counted in the length: ["type","e"]
  // has length 1 of 2, and ["navigate","u","extra"] has 2 where 1 is expected.
  const ReadCase cases[] = {
      {output, R"({"name":"a","answer":"b","turns":1,"tool_calls":0,"duration_ms":1,"tokens":5})",
       "error invalid type: integer `5`, expected struct TokenAccounting at line 1 column 76"},
      {outcome,
       R"({"status":"success","summary":"s","evidence":[["self_assessment","a",null],{"kind":"evaluator"}],"metrics":[1,0,5,0,0,0],"timestamp":"2024-05-01T12:00:00Z"})",
       "error missing field `description` at line 1 column 95"},
      {op, R"({"op":"set_cookies","cookies":[{"name":"n","value":"v","domain":"d"},["n2","v2"]]})",
       "error invalid length 2, expected struct CookieParam with 7 elements at line 1 column 82"},
      {op, R"({"op":"type","element_id":"a"})", "error missing field `text` at line 1 column 30"},
      {op, R"(["type","e"])",
       "error invalid length 1, expected struct variant BrowseOp::Type with 2 elements at line 1 "
       "column 12"},
      {op, R"(["navigate","u","extra"])",
       "error invalid length 2, expected 1 element in sequence at line 1 column 24"},
      {op, R"({"element_id":"e"})", "error missing field `op` at line 1 column 18"},
      {op, "[]", "error missing field `op` at line 1 column 2"},
      {op, R"({"op":3})",
       "error invalid type: integer `3`, expected variant identifier at line 1 column 7"},
      {op, "5",
       "error invalid type: integer `5`, expected internally tagged enum BrowseOp at line 1 column "
       "1"},
  };
  testing::expect_reads(cases);
}

}  // namespace
}  // namespace kel::formats
