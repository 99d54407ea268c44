// Skills: stored nodes, lookup scores and limits, outcomes and the degraded
// flags, domain counters, supersession.
#include <gtest/gtest.h>

#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using formats::SkillScope;
using formats::SkillTrigger;

// Code and description are built from the name, and nothing is superseded. These words go into the
// stored node, so a test that wants no relevance must query for a word that is in none of them.
NodeIndex skill(Memgine& m, const std::string& name, SkillTrigger trigger,
                SkillScope scope = SkillScope::global()) {
  return m.ingest_skill_full(name, "code of " + name, "web", std::move(trigger), "does " + name,
                             std::move(scope), "", std::nullopt);
}

double score_of(const std::vector<SkillMatch>& matches, const std::string& name) {
  for (const SkillMatch& s : matches)
    if (s.skill.name == name) return s.score;
  // Stands for "not among the matches". A found skill that has only failed can score 0.0, so zero
  // could not tell the two apart.
  return -1.0;
}

TEST(IngestSkill, StoresASkillNodeAndATriggerFact) {
  Memgine m = memgine_new();
  NodeIndex s = m.ingest_skill("login", "click()", "web", {"", "*/login*", {"sign", "in"}},
                               "Logs in", std::nullopt);
  const MemoryNode& node = *m.graph.node(s);
  EXPECT_EQ(node.kind, NodeKind::Skill);
  EXPECT_EQ(*node.id, "skill:login");
  EXPECT_EQ(node.authority, "system");
  EXPECT_EQ(node.content,
            "{\"name\":\"login\",\"code\":\"click()\",\"platform\":\"web\",\"description\":"
            "\"Logs in\",\"trigger\":{\"persona\":\"\",\"url_pattern\":\"*/login*\","
            "\"task_keywords\":[\"sign\",\"in\"]},\"scope\":\"global\",\"when_to_apply\":\"\","
            "\"stats\":{\"success_count\":0,\"fail_count\":0,\"degraded\":false,"
            "\"broken_for_repair\":false},\"version\":1}");
  // The trigger fact is added straight after its skill, which is why its index is s + 1.
  const MemoryNode& trigger = *m.graph.node(s + 1);
  EXPECT_EQ(trigger.key, "skill_trigger:login");
  // The persona is empty, but the space that follows it is kept, hence the leading blank.
  EXPECT_EQ(trigger.content, " */login* sign in");
  EXPECT_EQ(trigger.kind, NodeKind::Fact);
  EXPECT_EQ(m.fact_count(), 1u);
  EXPECT_EQ(testing::out_edges(m.graph, s),
            (std::vector<std::pair<EdgeKind, NodeIndex>>{{EdgeKind::HasTrigger, s + 1}}));
}

TEST(IngestSkill, TriggerTextSeparatesItsThreePartsBySingleSpaces) {
  // Persona, URL pattern and keywords are joined by one space each, and the keywords among
  // themselves too. Empty parts keep their separators: in the last case two spaces come from the
  // empty persona and pattern and a third from the empty first keyword, giving three before "x".
  const struct {
    formats::SkillTrigger trigger;
    const char* content;
  } cases[] = {
      {{"agent", "*/login*", {"sign", "in"}}, "agent */login* sign in"},
      {{"agent", "*/login*", {}}, "agent */login* "},
      {{"", "", {}}, "  "},
      {{"", "", {"", "x"}}, "   x"},
  };
  for (const auto& c : cases) {
    Memgine m = memgine_new();
    NodeIndex s = m.ingest_skill("s", "", "web", c.trigger, "", std::nullopt);
    EXPECT_EQ(m.graph.node(s + 1)->content, c.content) << c.content;
  }
}

TEST(FindSkill, TriggerScoresWithoutRelevance) {
  Memgine m = memgine_new();
  // The persona "x" in the other four does not match the empty persona of the query, so each of
  // those skills isolates a different part of the trigger score.
  skill(m, "empty_persona", {"", "", {}});
  skill(m, "other_persona", {"x", "", {}});
  skill(m, "stars", {"x", "***", {}});
  skill(m, "empty_keyword", {"x", "", {""}});
  skill(m, "half", {"x", "", {"QQ", "zzz"}});
  // Relevance stays 0: no node holds a word of the query "  qqq".
  auto found = m.find_skill("", "", "qqq", 10);
  // The trigger counts for 0.4 of the score, and a skill without outcomes gets a further 0.2.
  // Within the trigger a persona match gives 0.4, a URL match 0.3 and the keywords up to 0.3, so
  // this skill scores 0.16 + 0.2 = 0.36.
  EXPECT_DOUBLE_EQ(score_of(found, "empty_persona"), 0.4 * 0.4 + 0.2);
  EXPECT_DOUBLE_EQ(score_of(found, "other_persona"), 0.2);
  EXPECT_DOUBLE_EQ(score_of(found, "stars"), 0.4 * 0.3 + 0.2);  // matches the empty URL
  EXPECT_DOUBLE_EQ(score_of(found, "empty_keyword"), 0.4 * 0.3 + 0.2);
  // "QQ" is found in "qqq" despite its case and "zzz" is not, so one keyword of two earns half of
  // 0.3. The score is 0.06 + 0.2 = 0.26.
  EXPECT_DOUBLE_EQ(score_of(found, "half"), 0.4 * 0.15 + 0.2);
}

TEST(FindSkill, UrlPatternsAreCaseSensitiveAndPersonasAreNot) {
  Memgine m = memgine_new();
  skill(m, "lower", {"x", "*/cart*", {}});
  skill(m, "upper", {"x", "*/Cart*", {}});
  auto found = m.find_skill("y", "https://shop/Cart", "", 10);
  // Both triggers read the same to retrieval; only the URL match differs.
  EXPECT_NEAR(score_of(found, "upper") - score_of(found, "lower"), 0.4 * 0.3, 1e-9);
  auto shouted = m.find_skill("X", "", "", 10);
  auto quiet = m.find_skill("x", "", "", 10);
  EXPECT_DOUBLE_EQ(score_of(shouted, "lower"), score_of(quiet, "lower"));
  // A lower bound, because relevance may add to the 0.36 that the persona match and the missing
  // outcomes give.
  EXPECT_GE(score_of(quiet, "lower"), 0.4 * 0.4 + 0.2);
}

TEST(FindSkill, SuccessShareAndDegradedSkills) {
  Memgine m = memgine_new();
  skill(m, "one_success", {"x", "", {}});
  skill(m, "one_failure", {"x", "", {}});
  skill(m, "broken", {"x", "", {}});
  // The second argument says whether the use failed, so false records a success.
  m.report_outcome("one_success", false);
  m.report_outcome("one_failure", true);
  for (int i = 0; i < 3; ++i) m.report_outcome("broken", true);
  auto found = m.find_skill("nobody", "", "", 10);
  // The trigger adds nothing here, so the success share stands alone: 0.4 when all uses succeeded,
  // 0.0 when all failed, against 0.2 for a skill not yet used.
  EXPECT_DOUBLE_EQ(score_of(found, "one_success"), 0.4);
  EXPECT_DOUBLE_EQ(score_of(found, "one_failure"), 0.0);
  // Three failures degrade the skill, and a degraded skill is left out of the results, not merely
  // ranked last.
  EXPECT_EQ(score_of(found, "broken"), -1.0);
  EXPECT_EQ(found[0].skill.name, "one_success");
}

TEST(FindSkill, MaxResultsBoundsOnlyDomainSkills) {
  Memgine m = memgine_new();
  for (int i = 0; i < 4; ++i) skill(m, "g" + std::to_string(i), {"", "", {}});
  for (int i = 0; i < 3; ++i)
    skill(m, "d" + std::to_string(i), {"", "", {}}, SkillScope::of_domain("shop"));
  auto names = [](const std::vector<SkillMatch>& matches) {
    std::string out;
    for (const SkillMatch& s : matches) out += s.skill.name + " ";
    return out;
  };
  // The four global skills use up four of the six places, leaving two for the domain's three. With
  // a limit of 0 the global ones still come back.
  EXPECT_EQ(names(m.find_skill("", "", "", 6)), "g0 g1 g2 g3 d0 d1 ");
  EXPECT_EQ(names(m.find_skill("", "", "", 0)), "g0 g1 g2 g3 ");
}

TEST(ReportOutcome, DegradedAfterThreeFailuresClearedByASuccess) {
  Memgine m = memgine_new();
  skill(m, "s", {"", "", {}}, SkillScope::of_domain("shop"));
  // An unknown name gives an empty result. It must not touch the counters either, since the domain
  // is expected to have exactly 3 failures below.
  EXPECT_FALSE(m.report_outcome("S", true));  // names are case-sensitive
  formats::SkillStats stats;
  for (int i = 0; i < 3; ++i) stats = *m.report_outcome("s", true);
  EXPECT_TRUE(stats.degraded && stats.broken_for_repair);
  EXPECT_TRUE(m.stale_ids.contains("skill:s"));
  // One success clears both flags, but the earlier failures stay counted.
  formats::SkillStats healed = *m.report_outcome("s", false);
  EXPECT_FALSE(healed.degraded || healed.broken_for_repair);
  EXPECT_EQ(healed.fail_count, 3u);
  EXPECT_EQ(healed.success_count, 1u);
  EXPECT_EQ(m.domain_outcomes.at("shop").failures, 3u);
  EXPECT_EQ(m.domain_outcomes.at("shop").successes, 1u);
  Memgine worse = memgine_new();
  skill(worse, "s", {"", "", {}});
  // A fourth failure leaves the skill degraded. Outcomes of a skill with global scope are counted
  // under the domain name "global".
  for (int i = 0; i < 4; ++i) stats = *worse.report_outcome("s", true);
  EXPECT_TRUE(stats.degraded);
  EXPECT_EQ(worse.domain_outcomes.at("global").failures, 4u);
}

TEST(DomainsNeedingEvolution, MoreThanTwoOutcomesBelowTheThreshold) {
  Memgine m = memgine_new();
  // Successes come first, then failures. "two" has a share of 0 but only two outcomes, which is
  // too few to judge.
  m.domain_outcomes["two"] = {0, 2, std::nullopt};
  m.domain_outcomes["failing"] = {0, 3, std::nullopt};
  m.domain_outcomes["third"] = {1, 2, std::nullopt};
  m.domain_outcomes["fine"] = {3, 0, std::nullopt};
  EXPECT_EQ(m.domains_needing_evolution(0.6), (std::vector<std::string>{"failing", "third"}));
  // The share must be strictly below the threshold: "fine" has 3 of 3, and 1.0 is not below 1.0.
  // For the same reason a threshold of 0.0 selects nothing, not even "failing" with its share of
  // 0.
  EXPECT_EQ(m.domains_needing_evolution(1.0), (std::vector<std::string>{"failing", "third"}));
  EXPECT_TRUE(m.domains_needing_evolution(0.0).empty());
  m.mark_domain_evolved("failing");
  EXPECT_EQ(m.domain_outcomes["failing"].failures, 0u);
  EXPECT_TRUE(m.domain_outcomes["failing"].last_evolved);
  m.mark_domain_evolved("unknown");
  // Checked with contains, because operator[] would itself create the entry.
  EXPECT_FALSE(m.domain_outcomes.contains("unknown"));
}

// Superseding a skill of the same name retires the old node, not the new one.
TEST(IngestSkill, SupersedingTheSameNameRetiresTheOldNode) {
  Memgine m = memgine_new();
  NodeIndex old = skill(m, "s", {"", "", {}});
  NodeIndex fresh = m.ingest_skill("s", "v2", "web", {"", "", {}}, "better", std::string("s"));
  EXPECT_EQ(m.graph.node(old)->kind, NodeKind::RetiredSkill);
  EXPECT_EQ(m.graph.node(fresh)->kind, NodeKind::Skill);
  // Both nodes were stored as "skill:s", so the lookup by id has to move on to the newer one.
  EXPECT_EQ(m.graph.get_by_id("skill:s")->first, fresh);
  auto found = m.find_skill("", "", "", 5);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].skill.code, "v2");
  NodeIndex third = m.ingest_skill("t", "", "web", {"", "", {}}, "d", std::string("nobody"));
  EXPECT_EQ(testing::out_edges(m.graph, third).size(), 1u);  // only its trigger
}

TEST(IngestDistilledSkills, StoresEachWithTheDistilledPlatform) {
  Memgine m = memgine_new();
  formats::DistilledSkill d;
  d.name = "n";
  d.description = "desc";
  d.scope = SkillScope::of_domain("web");
  d.when_to_apply = "when";
  // The same record is passed twice and still gives two indices, one for each entry of the input.
  auto indices = m.ingest_distilled_skills({d, d});
  ASSERT_EQ(indices.size(), 2u);
  auto meta = skill_meta_from_node(*m.graph.node(indices[1]));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->platform, "distilled");
  EXPECT_EQ(meta->scope, SkillScope::of_domain("web"));
  EXPECT_EQ(meta->when_to_apply, "when");
}

}  // namespace
}  // namespace kel::memgine
