/*
 * Supplies the table rows that tie agent-related record names to functions which read JSON text as
 * that record and write it back. Each row points to its own instantiation of the shared probe
 * template, so a row carries no state and the call needs nothing but the text. A type listed here
 * must therefore be both readable and writable by the JSON codec, or this code does not compile.
 */
#include "formats/agent_output.h"
#include "formats/agent_spec.h"
#include "formats/browse_script.h"
#include "formats/consolidation_report.h"
#include "formats/cookie_param.h"
#include "formats/multi_agent_results.h"
#include "formats/session_bundle.h"
#include "formats/skill_records.h"
#include "formats/task_records.h"
#include "formats/trace_event.h"
#include "probe.h"

namespace kel::tools {

std::vector<ProbeEntry> agent_record_probes() {
  using namespace kel::formats;
  // The name is what the user types on the command line; it is compared exactly, case included,
  // and the first matching row answers, so a duplicate name would hide the later row. Names ending
  // in "List" read a whole vector of the record: "TraceEvent" takes one event, "TraceEventList" a
  // sequence of them. Such a row is needed because the name alone selects the C++ type.
  return {
      {"BrowseScript", probe_record<BrowseScript>},
      {"BrowseOp", probe_record<BrowseOp>},
      {"SessionRef", probe_record<SessionRef>},
      {"CookieParam", probe_record<CookieParam>},
      {"CookieParamList", probe_record<std::vector<CookieParam>>},
      {"SessionBundle", probe_record<SessionBundle>},
      {"TraceEvent", probe_record<TraceEvent>},
      {"TraceEventList", probe_record<std::vector<TraceEvent>>},
      {"AgentSpec", probe_record<AgentSpec>},
      {"AgentSpecList", probe_record<std::vector<AgentSpec>>},
      {"AgentOutput", probe_record<AgentOutput>},
      {"TokenAccounting", probe_record<TokenAccounting>},
      {"AgentOutcome", probe_record<AgentOutcome>},
      {"Evidence", probe_record<Evidence>},
      {"OutcomeMetrics", probe_record<OutcomeMetrics>},
      {"OutcomeStatus", probe_record<OutcomeStatus>},
      {"EvidenceKind", probe_record<EvidenceKind>},
      {"SkillMeta", probe_record<SkillMeta>},
      {"SkillTrigger", probe_record<SkillTrigger>},
      {"SkillStats", probe_record<SkillStats>},
      {"SkillScope", probe_record<SkillScope>},
      {"DistilledSkill", probe_record<DistilledSkill>},
      {"DistilledSkillList", probe_record<std::vector<DistilledSkill>>},
      {"Task", probe_record<Task>},
      {"TaskExecution", probe_record<TaskExecution>},
      {"TaskTrigger", probe_record<TaskTrigger>},
      {"TaskStatus", probe_record<TaskStatus>},
      {"SwarmMode", probe_record<SwarmMode>},
      // Only written by the system; read here to show their written form.
      {"ConsolidationReport", probe_record<ConsolidationReport>},
      {"SwarmResult", probe_record<SwarmResult>},
      {"SupervisorResult", probe_record<SupervisorResult>},
      {"MapReduceResult", probe_record<MapReduceResult>},
      {"PipelineResult", probe_record<PipelineResult>},
      {"VoteResult", probe_record<VoteResult>},
  };
}

}  // namespace kel::tools
