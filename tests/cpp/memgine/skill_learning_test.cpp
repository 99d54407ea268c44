// Skill distillation and evolution against the scripted model: the three
// prompts as sent, the event lines, which calls are made, the request's
// settings, reading replies, and what evolution stores and resets.
#include <gtest/gtest.h>

#include "memgine/skill_learning.h"
#include "memgine_test_support.h"
#include "scripted_model.h"

namespace kel::memgine {
namespace {

using testing::run;
using testing::ScriptedModel;

// Joins the parts with a line break between neighbours and none after the last. The flag is needed
// because the text stays empty when the first part is "", so testing for empty text would swallow
// the break that belongs after it.
std::string lines(std::initializer_list<const char*> parts) {
  std::string text;
  bool first = true;
  for (const char* p : parts) {
    if (!first) text += '\n';
    text += p;
    first = false;
  }
  return text;
}

// Without data the event carries JSON null, which the prompt lines print as "data=null".
formats::TraceEvent event(std::string kind, std::optional<std::string> id,
                          std::optional<std::string> tool, json::Value data = nullptr) {
  formats::TraceEvent e;
  e.kind = std::move(kind);
  e.action_id = std::move(id);
  e.tool = std::move(tool);
  e.data = std::move(data);
  return e;
}

// One well-formed record with a web scope and no "code" key. The tests for both distilling and
// evolving script it as the model's answer.
const char* kSkillReply =
    R"([{"name":"retry_fetch","description":"Retry","when_to_apply":"flaky","scope":{"domain":"web"},)"
    R"("source":"success","domain":"web","trigger":{"persona":"","url_pattern":"","task_keywords":[]}}])";

// The fence is part of the prompt text being compared. lines() copies the characters before it
// returns, so the pointer from c_str() does not outlive skill_list.
std::string json_array_block(const std::string& skill_list) {
  return lines({"```json", skill_list.c_str(), "```"});
}

// The words in capitals are slots for items() to fill. SCOPE stands without quotes because its
// value brings its own, being either a quoted string or an object.
const std::string kSkillItems = lines({
    "[",
    "  {",
    "    \"name\": \"NAME\",",
    "    \"description\": \"DESCRIPTION\",",
    "    \"when_to_apply\": \"WHEN\",",
    "    \"scope\": SCOPE,",
    "    \"source\": \"SOURCE\",",
    "    \"domain\": \"DOMAIN\",",
    "    \"trigger\": {\"persona\": \"\", \"url_pattern\": \"\", \"task_keywords\": []},",
    "    \"code\": \"\"",
    "  }",
    "]",
});

// Fills the slots in the order given, replacing the first match of each in the text as it stands
// by then. The search is case-sensitive, so DOMAIN does not hit the key "domain". A slot name that
// is not in the text makes find return npos, and replace then throws std::out_of_range instead of
// leaving the template half filled.
std::string items(std::initializer_list<std::pair<std::string, std::string>> values) {
  std::string text = kSkillItems;
  for (const auto& [from, to] : values) text.replace(text.find(from), from.size(), to);
  return json_array_block(text);
}

TEST(SkillPrompts, AreSentAsWritten) {
  // The expected prompt is spelled out to the last blank line, so a change of wording in the
  // prompt has to be made here as well. The trace line is passed in ready-made, which keeps this
  // test apart from the formatting of events.
  std::string success = success_prompt("- [a1] tool=fetch, data=null");
  EXPECT_EQ(success,
            lines({"Analyze this successful execution trace and extract reusable skills.", "",
                   "## Trace", "- [a1] tool=fetch, data=null", "", "## Instructions",
                   "Extract 1-3 skills from this successful execution. For each skill, identify:",
                   "1. The critical decision point or pattern that led to success",
                   "2. A generalizable principle (not specific to this exact task)",
                   "3. When this skill should be applied", "", "Output a JSON array of skills:"}) +
                "\n" +
                items({{"NAME", "short_descriptive_name"},
                       {"DESCRIPTION", "The principle or strategy (1-2 sentences)"},
                       {"WHEN", "Condition when this skill is useful"},
                       {"SCOPE", "\"global\" or {\"domain\": \"domain_name\"}"},
                       {"SOURCE", "success"},
                       {"\"DOMAIN\"", "\"\""}}) +
                "\n\nOutput ONLY the JSON array, no other text.");

  // Same frame as the success prompt, but the trace heading is "Failed Actions" and the source is
  // "failure". In both, the slot for the domain is given with its quotes and becomes an empty
  // string.
  std::string failure = failure_prompt("- [?] tool=?, error=, data={}");
  EXPECT_EQ(
      failure,
      lines({"Analyze this failed execution trace and extract preventive skills.", "",
             "## Failed Actions", "- [?] tool=?, error=, data={}", "", "## Instructions",
             "For each failure pattern, identify:", "1. The failure point and what went wrong",
             "2. The flawed reasoning that led to the failure",
             "3. The correct approach that should have been taken",
             "4. A preventive principle to avoid this in the future", "",
             "Output a JSON array of failure-lesson skills:"}) +
          "\n" +
          items({{"NAME", "prevent_descriptive_name"},
                 {"DESCRIPTION", "Preventive principle (1-2 sentences)"},
                 {"WHEN", "Condition when this lesson applies"},
                 {"SCOPE", "\"global\" or {\"domain\": \"domain_name\"}"},
                 {"SOURCE", "failure"},
                 {"\"DOMAIN\"", "\"\""}}) +
          "\n\nOutput ONLY the JSON array, no other text.");

  // A domain name with braces is filled in as it stands, in all three places.
  std::string evolution = evolution_prompt("{skills}", "- [global] a: b", "- tool=x, error=y");
  // Unlike the other two prompts, this one offers no choice of scope: it is fixed to an object
  // holding the domain. The closing sentence is shorter too, without "no other text".
  EXPECT_EQ(evolution, lines({"You are evolving a skill library for domain \"{skills}\".", "",
                              "## Current Skills", "- [global] a: b", "", "## Recent Failures",
                              "- tool=x, error=y", "", "## Instructions",
                              "Analyze the failures against the current skill library. Identify:",
                              "1. Failure patterns NOT covered by existing skills",
                              "2. Existing skills that need refinement",
                              "3. New skills that would prevent these failures", "",
                              "Output a JSON array of NEW or REFINED skills:"}) +
                           "\n" +
                           items({{"NAME", "skill_name"},
                                  {"DESCRIPTION", "The principle (1-2 sentences)"},
                                  {"WHEN", "When this skill applies"},
                                  {"SCOPE", "{\"domain\": \"{skills}\"}"},
                                  {"SOURCE", "evolution"},
                                  {"DOMAIN", "{skills}"}}) +
                           "\n\nOutput ONLY the JSON array.");
}

// Runs all three formatters on the same events. success_line gives its usual form even for failed
// events, so sorting events into halves is not its job.
TEST(SkillPrompts, EventLines) {
  struct Case {
    formats::TraceEvent event;
    std::string success, failure, evolution;
  };
  // A missing id or tool prints as "?", and the evolution line leaves out the id and the data. The
  // error text comes from a string under "error" in an object. The number 42 and the bare string
  // "error" both leave it empty, though the data still shows them where a line prints data.
  std::vector<Case> cases = {
      {event("action_failed", "a1", "fetch", {{"error", "timeout"}}),
       "- [a1] tool=fetch, data={\"error\":\"timeout\"}",
       "- [a1] tool=fetch, error=timeout, data={\"error\":\"timeout\"}",
       "- tool=fetch, error=timeout"},
      {event("action_failed", std::nullopt, std::nullopt, json::Value::object()),
       "- [?] tool=?, data={}", "- [?] tool=?, error=, data={}", "- tool=?, error="},
      {event("action_failed", "n", "t", {{"error", 42}}), "- [n] tool=t, data={\"error\":42}",
       "- [n] tool=t, error=, data={\"error\":42}", "- tool=t, error="},
      {event("action_rejected", "s", "t", "error"), "- [s] tool=t, data=\"error\"",
       "- [s] tool=t, error=, data=\"error\"", "- tool=t, error="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(success_line(c.event), c.success);
    EXPECT_EQ(failure_line(c.event), c.failure);
    EXPECT_EQ(evolution_failure_line(c.event), c.evolution);
  }
}

TEST(DistillSkills, OneCallPerHalfInTraceOrder) {
  // The test keeps its own shared pointer to the model, so it can read the recorded requests after
  // the calls have run.
  auto model = std::make_shared<ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  // Replies are handed out front first, so this order also fixes that the success half is asked
  // before the failure half.
  model->reply(kSkillReply);
  model->fail("model offline");  // the failure half is lost, the success half stays
  // Events a and d make up the success half, c and e the failure half. A rejected action and a
  // policy violation therefore count as failures, while the skipped and the unknown kind go to
  // neither prompt.
  std::vector<formats::TraceEvent> trace = {
      event("action_succeeded", "a", "read"), event("action_skipped", "b", "x"),
      event("action_rejected", "c", "write"), event("action_succeeded", "d", "list"),
      event("policy_violation", "e", "rm"),   event("unknown", "f", "y"),
  };
  // run() throws if the task itself fails, so getting past this line shows that the model's error
  // did not escape from distill_skills.
  auto skills = run(m.distill_skills(trace));
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "retry_fetch");
  ASSERT_EQ(model->generations.size(), 2u);
  EXPECT_EQ(model->generations[0].prompt,
            success_prompt("- [a] tool=read, data=null\n- [d] tool=list, data=null"));
  EXPECT_EQ(
      model->generations[1].prompt,
      failure_prompt("- [c] tool=write, error=, data=null\n- [e] tool=rm, error=, data=null"));
  // Both halves must be sent with the same settings, with no model named and none of the optional
  // parts filled in.
  for (const formats::GenerateRequest& r : model->generations) {
    EXPECT_FALSE(r.model.has_value());
    EXPECT_EQ(r.params.temperature, 0.3);
    EXPECT_EQ(r.params.top_p, 0.9);
    EXPECT_EQ(r.params.max_tokens, 1024u);
    EXPECT_FALSE(r.context || r.tools || r.images || r.messages);
  }
  EXPECT_EQ(m.graph.node_count(), 0u);  // distillation stores nothing
}

TEST(DistillSkills, CallsOnlyForTheHalvesPresent) {
  auto model = std::make_shared<ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  // A trace with neither successes nor failures must not cost a model call.
  EXPECT_TRUE(run(m.distill_skills({event("action_skipped", "a", "t")})).empty());
  EXPECT_TRUE(model->generations.empty());
  // No reply is scripted, so both calls are answered with an error. The model records a request
  // before it looks for a reply, which is why the prompts can still be checked below.
  run(m.distill_skills({event("action_succeeded", "a", "t")}));
  run(m.distill_skills({event("action_failed", "a", "t")}));
  ASSERT_EQ(model->generations.size(), 2u);
  EXPECT_TRUE(model->generations[0].prompt.starts_with("Analyze this successful"));
  EXPECT_TRUE(model->generations[1].prompt.starts_with("Analyze this failed"));

  // With no inference engine attached, a trace that would otherwise lead to a call gives an empty
  // list and no error.
  Memgine without = memgine_new();
  EXPECT_TRUE(run(without.distill_skills({event("action_succeeded", "a", "t")})).empty());
}

TEST(DistillSkills, ReadsReplies) {
  // The record has no "code" key, and the last check of this test relies on that: the field must
  // then read as an empty string.
  const std::string skill =
      R"({"name":"n","description":"d","when_to_apply":"w","scope":"global","source":"success",)"
      R"("domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}})";
  struct Case {
    std::string reply;
    std::size_t skills;
  };
  // The array is found inside a fence, bare, or in the middle of prose. Equal records are not
  // merged, so the second case gives 2. In the last case the scope is the bare string "domain",
  // which is refused although "global" is accepted in the same place.
  std::vector<Case> cases = {
      {"Here you go:\n```json\n[" + skill + "]\n```\nHope it helps.", 1},
      {"[" + skill + "," + skill + "]", 2},
      {"Sure: [" + skill + "] done", 1},
      {"No JSON here at all.", 0},
      {"[" + skill + R"(,{"name":"only"}])", 0},  // one malformed record drops the reply
      {R"([{"name":"n","description":"d","when_to_apply":"w","scope":"domain","source":"s",)"
       R"("domain":"","trigger":{"persona":"","url_pattern":"","task_keywords":[]}}])",
       0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_distilled_skills(c.reply).size(), c.skills) << c.reply;
  EXPECT_EQ(parse_distilled_skills("[" + skill + "]")[0].code, "");
}

TEST(EvolveSkills, ShowsTheDomainsSkillsAndStoresWhatComesBack) {
  auto model = std::make_shared<ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  formats::SkillTrigger trigger{"", "", {}};
  // The graph gets one global skill, two names for web and one for mail. The prompt for web must
  // show the global and the web ones and leave "other" out.
  m.ingest_skill_full("g", "", "p", trigger, "global one", formats::SkillScope::global(), "", {});
  m.ingest_skill_full("w", "", "p", trigger, "web one", formats::SkillScope::of_domain("web"), "",
                      {});
  m.ingest_skill_full("o", "", "p", trigger, "other", formats::SkillScope::of_domain("mail"), "",
                      {});
  m.ingest_skill_full("r", "", "p", trigger, "old", formats::SkillScope::of_domain("web"), "", {});
  // The last argument names the skill being superseded, so the node described as "old" retires and
  // the prompt lists r once, as "new".
  m.ingest_skill_full("r", "", "p", trigger, "new", formats::SkillScope::of_domain("web"), "",
                      std::string("r"));
  // The values are successes, failures and the time of the last evolution, here not yet set.
  m.domain_outcomes["web"] = {1, 4, std::nullopt};
  model->reply(kSkillReply);
  // The succeeded event leaves no trace in the prompt; the failed one becomes its single failure
  // line.
  auto skills = run(m.evolve_skills({event("action_succeeded", "a", "ok"),
                                     event("action_failed", "b", "fetch", {{"error", "404"}})},
                                    "web"));
  ASSERT_EQ(skills.size(), 1u);
  ASSERT_EQ(model->generations.size(), 1u);
  EXPECT_EQ(model->generations[0].prompt,
            evolution_prompt("web", "- [global] g: global one\n- [web] w: web one\n- [web] r: new",
                             "- tool=fetch, error=404"));
  // A skill came back, so the failure count drops from 4 to 0 and the time of evolution is set.
  EXPECT_EQ(m.domain_outcomes["web"].failures, 0u);
  EXPECT_TRUE(m.domain_outcomes["web"].last_evolved.has_value());
  // Skills are stored under "skill:" plus their name. The platform "distilled" is not in the reply
  // but added on storing, while the scope is the one the reply gave.
  auto stored = m.graph.get_by_id("skill:retry_fetch");
  ASSERT_TRUE(stored);
  auto meta = skill_meta_from_node(*stored->second);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->platform, "distilled");
  EXPECT_EQ(meta->scope, formats::SkillScope::of_domain("web"));
}

TEST(EvolveSkills, WithoutFailuresOrSkillsBackNothingChanges) {
  auto model = std::make_shared<ScriptedModel>();
  Memgine m = with_inference_engine(memgine_new(), model);
  // Five failures are put in beforehand so that a wrong reset would show at the end.
  m.domain_outcomes["web"] = {0, 5, std::nullopt};
  EXPECT_TRUE(run(m.evolve_skills({event("action_succeeded", "a", "t")}, "web")).empty());
  EXPECT_TRUE(model->generations.empty());
  // This reply holds no array, so it reads as no skills. The call was made, yet the failure count
  // must stay at 5 and the graph empty.
  model->reply("nothing useful");
  EXPECT_TRUE(run(m.evolve_skills({event("action_failed", "a", "t")}, "web")).empty());
  ASSERT_EQ(model->generations.size(), 1u);
  // An empty list of skills is replaced by a fixed sentence, so the section is never left blank.
  EXPECT_NE(model->generations[0].prompt.find(
                "## Current Skills\nNo skills exist yet for this domain.\n"),
            std::string::npos);
  EXPECT_EQ(m.domain_outcomes["web"].failures, 5u);
  EXPECT_EQ(m.graph.node_count(), 0u);
}

}  // namespace
}  // namespace kel::memgine
