// Context building: budgets, the knowledge cut, fact estimates, the
// sections byte for byte in both modes, and what later contexts leave out.
#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "memgine/best_within_budget.h"
#include "memgine/context_builder.h"
#include "memgine/retrieval.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::add_fact;
using testing::at;
using testing::crafted;

// The rows fit one rule: take 4096 off the window, take 40% of the rest, raise that to at least
// 2000, but never above the rest itself. So 10000 leaves 5904 and gives 2361, 8192 leaves 4096 and
// is raised to 2000, and 5000 leaves just 904 and gets all of it. Knowledge is then half of the
// total and conversation 30%, both rounded down. A window of 0 counts as no window, while one of
// 4096 or less gives zeros instead of wrapping below zero.
TEST(ContextBudget, FromTheModelWindow) {
  struct Case {
    std::optional<std::uint64_t> window;
    std::uint64_t total, knowledge, conversation;
  } cases[] = {
      {std::nullopt, 8000, 4000, 2400}, {0, 8000, 4000, 2400},    {32768, 11468, 5734, 3440},
      {8192, 2000, 1000, 600},          {10000, 2361, 1180, 708}, {5000, 904, 452, 271},
      {100000, 38361, 19180, 11508},    {4096, 0, 0, 0},          {100, 0, 0, 0},
  };
  MemgineConfig config;
  for (const Case& c : cases) {
    ContextBudget b = context_budget(config, c.window);
    EXPECT_EQ(b.total, c.total) << c.window.value_or(0);
    EXPECT_EQ(b.knowledge, c.knowledge) << c.window.value_or(0);
    EXPECT_EQ(b.conversation, c.conversation) << c.window.value_or(0);
  }
}

// The same 400 bytes cost 66 tokens as code and 125 as structured data, so the content type weighs
// as much as the length. Three bytes of plain language still cost 1, yet seven bytes of code can
// cost 0, so callers must cope with a fact that is free. The type built straight from the number
// 11 must land on the estimate of the Rust row.
TEST(ContextBudget, FactEstimatesByContentType) {
  MemgineConfig config;
  struct Case {
    std::size_t bytes;
    ContentType type;
    std::uint64_t estimate;
  } cases[] = {
      {3, ContentType::natural_language(), 1},
      {400, ContentType::code(SourceLanguage::Rust), 66},
      {400, ContentType::structured_data(), 125},
      {7, ContentType::code(SourceLanguage::Unknown), 0},
      {400, ContentType{11}, 66},
  };
  for (const Case& c : cases) {
    MemoryNode n;
    n.content = std::string(c.bytes, 'x');
    n.content_type = c.type;
    EXPECT_EQ(fact_token_estimate(config, n), c.estimate) << c.bytes;
  }
}

// Fast mode orders by time, so the estimates line up as in the cut's description.
std::string facts_section_for(const std::vector<std::size_t>& tokens) {
  // Each fact gets four bytes per wanted token and its index as its time, so the last entry is the
  // newest and thus the best. The result names the facts found in index order, not in the order of
  // the context. The closing bracket in the search keeps "[f1]" from matching "[f10]".
  Memgine m = memgine_new();
  for (std::size_t i = 0; i < tokens.size(); ++i)
    add_fact(m, "f" + std::to_string(i), "k" + std::to_string(i), std::string(tokens[i] * 4, 'a'),
             static_cast<std::int64_t>(i));
  std::string context = m.build_context("q", std::nullopt, ContextMode::Fast);
  std::string listed;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (context.find("[f" + std::to_string(i) + "]") != std::string::npos)
      listed += "f" + std::to_string(i) + " ";
  return listed;
}

TEST(BuildContext, KnowledgeCutKeepsTheBestTailAndAlwaysTheBest) {
  // With no window the knowledge share is 4000. From the newest back, 2000 + 1500 = 3500 fits and
  // 3000 more would not, so f0 goes.
  EXPECT_EQ(facts_section_for({3000, 1500, 2000}), "f1 f2 ");
  // The newest fact alone costs 4500, over the share of 4000, and is kept all the same. The walk
  // ends there: f1 would cost just 100 but is not picked up to fill space.
  EXPECT_EQ(facts_section_for({5000, 100, 4500}), "f2 ");
  EXPECT_EQ(facts_section_for({10, 20, 30}), "f0 f1 f2 ");
  Memgine m = memgine_new();
  add_fact(m, "old", "k", "older", 1);
  add_fact(m, "new", "k", "newer", 2);
  std::string tiny = m.build_context("q", 4096, ContextMode::Fast);  // budget 0
  EXPECT_EQ(tiny, "## Current Facts\n- [new] [usr] k: newer");
}

// The cut without sorting must keep what a stable sort and a walk from the
// end keep: random scores with many ties, costs and budgets (zero included).
TEST(BestWithinBudget, MatchesTheStableSortAndWalk) {
  // The fixed seed makes each run draw the same rounds, so the round number printed on failure can
  // be replayed.
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    using Item = std::tuple<int, std::uint64_t, std::size_t>;  // score, cost, name
    std::vector<Item> items;
    // The third field is the countdown value, unique within a round. Six possible scores over up
    // to 39 items force ties, and the unique name then shows whether tied items kept their order.
    for (std::size_t i = random() % 40; i > 0; --i)
      items.emplace_back(static_cast<int>(random() % 6), random() % 5, i);
    const std::uint64_t budget = random() % 30;
    // Only the score is compared. Comparing whole tuples would break ties by cost and name and
    // hide a wrong order among equals.
    auto lower = [](const Item& a, const Item& b) { return std::get<0>(a) < std::get<0>(b); };
    auto cost = [](const Item& item) { return std::get<1>(item); };
    auto sorted = items;
    std::stable_sort(sorted.begin(), sorted.end(), lower);
    std::size_t first_kept = 0;
    std::uint64_t sum = 0;
    // The decrement inside the condition lets an unsigned index run from the last item down to 0,
    // and skips the loop for an empty list.
    for (std::size_t i = sorted.size(); i-- > 0;) {
      sum += cost(sorted[i]);
      if (sum > budget) {
        // Item i broke the budget, so the kept tail starts after it, unless it is the very last
        // item, which stays whatever it costs. Sorted costs 3, 4, 2 with a budget of 6 sum to 2,
        // 6, 9 from the end, so index 1 is the first kept.
        first_kept = i == sorted.size() - 1 ? i : i + 1;
        break;
      }
    }
    std::vector<Item> want(sorted.begin() + static_cast<std::ptrdiff_t>(first_kept), sorted.end());
    ASSERT_EQ(best_within_budget(items, lower, cost, budget), want) << round;
  }
}

// A memory with every kind of section.
Memgine full_memory() {
  Memgine m = memgine_new();
  crafted(m, NodeKind::Identity, "name", "I am Kel, a planning assistant.");
  crafted(m, NodeKind::Identity, "tone", "Be brief.");
  MemoryNode not_identity;
  not_identity.kind = NodeKind::Fact;
  not_identity.layer = 1;
  not_identity.content = "a fact in the identity list";
  insert_crafted_node(m, not_identity);
  add_fact(m, "c1", "budget", "stay under $5", 1, true);
  add_fact(m, "c2", "secret", "[RESTRICTED: ops] keys", 1, true);
  add_fact(m, "p", "price", "10", 2);
  // This fact depends on p, which is replaced by p2 two steps on. That link is what produces the
  // RECALCULATE mark in Full mode.
  m.ingest_fact("total", "total", "20", "user", "peer", at(3), "global", std::nullopt, {"p"},
                false);
  // The "p" argument names the fact this one replaces. It yields "(changed from: 10)" on p2 and
  // moves p itself to the Outdated section.
  m.ingest_fact("p2", "price", "12", "user", "system", at(4), "global", "p", {}, false);
  m.ingest_fact("d", "plan", "draft plan", "user", "peer", at(5), "Draft", std::nullopt, {}, false);
  // A skill also leaves a trigger fact behind, which has no id and so shows as [?] under Current
  // Facts. Its content is the trigger's parts joined by spaces: "", "*" and "flaky" give " *
  // flaky", and three empty parts give two spaces.
  m.ingest_skill_full("retry", "", "web", {"", "*", {"flaky"}}, "Retry flaky calls",
                      formats::SkillScope::global(), "on timeouts", std::nullopt);
  // The domain scope puts this skill under Task Skills, where the global one goes under General
  // Strategies. Its empty condition leaves out the "Apply:" line.
  m.ingest_skill_full("checkout", "", "web", {"", "", {}}, "Use the cart API",
                      formats::SkillScope::of_domain("shop"), "", std::nullopt);
  crafted(m, NodeKind::Turn, "user", "Plan the trip to Rome.", 10);
  crafted(m, NodeKind::Turn, "assistant", "What dates work?", 11);
  crafted(m, NodeKind::Turn, "user", "I'm not sure about the dates yet.", 12);
  crafted(m, NodeKind::Environment, "os", "linux", 20);
  crafted(m, NodeKind::Environment, "cwd", "/home/kel", 21);
  return m;
}

TEST(BuildContext, FullModeSectionsByteForByte) {
  Memgine m = full_memory();
  // The best facts come last in the list, as the budget keeps a tail. The recalculation note sits
  // under p2, the new value, and names p2 as the dependency although total was stored with p.
  std::string context = m.build_context("what is the price total", std::nullopt, ContextMode::Full);
  EXPECT_EQ(context,
            "## Identity\nI am Kel, a planning assistant.\n\n"
            "## Identity\nBe brief.\n\n"
            "## \u26a0\ufe0f Active Constraints (CHECK ALL)\n"
            "\u26a0\ufe0f [c1] budget: stay under $5\n\n"
            "## General Strategies\n- **retry**: Retry flaky calls\n | Apply: on timeouts\n\n"
            "## Task Skills\n- **checkout**: Use the cart API\n\n"
            "## Current Facts\n"
            "- [?] [org] skill_trigger:retry:  * flaky\n"
            "- [?] [org] skill_trigger:checkout:   \n"
            "- [total] [usr] total: 20 (depends on: p)\n"
            "- [p2] [org] price: 12 (changed from: 10)\n"
            "  \u26a0\ufe0f RECALCULATE [total]: 20 (depends on: p2)\n"
            "    was based on old value \u2014 recalculate with current value above\n\n"
            "## Outdated\n\u26a0\ufe0f OUTDATED [p]: 10 \u2014 may no longer be accurate\n\n"
            "## Recent Context\n### Recent\nPlan the trip to Rome.\nWhat dates work?\n"
            "I'm not sure about the dates yet.\n\n"
            "## Environment\n- cwd: /home/kel\n- os: linux\n\n"
            "## Known Unknowns\n- I'm not sure about the dates yet.");

  // Listed facts are not listed again; everything else is.
  std::string again = m.build_context("what is the price total", std::nullopt, ContextMode::Full);
  // The first build recorded its listed facts in the memory, so this second one has none left to
  // list and drops the heading too.
  EXPECT_EQ(again.find("## Current Facts"), std::string::npos);
  // In the first build total was listed as current and got its mark there. Now that it is left out
  // of that list, it appears as outdated instead.
  EXPECT_NE(again.find("\u26a0\ufe0f OUTDATED [total]: 20"), std::string::npos);
  // Constraints are not subject to that record and are repeated in the later context.
  EXPECT_NE(again.find("Active Constraints (CHECK ALL)"), std::string::npos);
}

TEST(BuildContext, FastModeLeavesOutSkillsMarksOutdatedAndUnknowns) {
  Memgine m = full_memory();
  std::string context = m.build_context("what is the price total", std::nullopt, ContextMode::Fast);
  EXPECT_EQ(context,
            "## Identity\nI am Kel, a planning assistant.\n\n"
            "## Identity\nBe brief.\n\n"
            "## \u26a0\ufe0f Active Constraints (CHECK ALL)\n"
            "\u26a0\ufe0f [c1] budget: stay under $5\n\n"
            "## Current Facts\n"
            "- [total] [usr] total: 20 (depends on: p)\n"
            "- [p2] [org] price: 12 (changed from: 10)\n"
            "- [?] [org] skill_trigger:retry:  * flaky\n"
            "- [?] [org] skill_trigger:checkout:   \n\n"
            "## Recent Context\n### Recent\nPlan the trip to Rome.\nWhat dates work?\n"
            "I'm not sure about the dates yet.\n\n"
            "## Environment\n- cwd: /home/kel\n- os: linux");
  // The four are total, p2 and the two trigger facts. The identity, constraint, turn and
  // environment nodes are shown without being recorded.
  EXPECT_EQ(m.context_included.size(), 4u);
}

// Each fact tests one rule. The scopes "DRAFT" and "Hypothetical" hide a fact in any letter case,
// but "drafts" does not match, so the whole word counts. The constraint d is shown in spite of its
// draft scope.
TEST(BuildContext, ScopesConstraintsAndLabelsFilterFacts) {
  Memgine m = memgine_new();
  m.ingest_fact("a", "k", "drafted", "user", "peer", at(1), "DRAFT", std::nullopt, {}, false);
  m.ingest_fact("b", "k", "maybe", "user", "peer", at(1), "Hypothetical", std::nullopt, {}, false);
  m.ingest_fact("c", "k", "kept", "user", "peer", at(1), "drafts", std::nullopt, {}, false);
  m.ingest_fact("d", "k", "limit", "user", "peer", at(1), "draft", std::nullopt, {}, true);
  // The label is set after the insert through the returned index, and is enough to keep the fact
  // out, though its scope and text are plain.
  NodeIndex labelled = add_fact(m, "e", "k", "labelled", 1);
  // The restriction marker works in the middle of the content, not just at its start.
  add_fact(m, "f", "k", "hidden [RESTRICTED: x] text", 1);
  m.graph.set_node_label(labelled, {"a", "b"});
  // A node without an id is printed as [?], and the authority "crawler" as [ext]. Its later time
  // places it after c.
  MemoryNode no_id;
  no_id.key = "anon";
  no_id.content = "no id";
  no_id.authority = "crawler";
  no_id.created_at = at(2);
  insert_crafted_node(m, no_id);
  EXPECT_EQ(m.build_context("k", std::nullopt, ContextMode::Fast),
            "## \u26a0\ufe0f Active Constraints (CHECK ALL)\n\u26a0\ufe0f [d] k: limit\n\n"
            "## Current Facts\n- [c] [usr] k: kept\n- [?] [ext] anon: no id");
}

TEST(BuildContext, EnvironmentShowsTheFiveNewestCurrentEntries) {
  // Expiry is judged against the current time, so the clock is pinned at 100. It is declared
  // before the scope that installs it and is therefore destroyed after it.
  core::ManualClock clock(at(100));
  core::ScopedClock installed(clock);
  Memgine m = memgine_new();
  for (int i = 0; i < 6; ++i) crafted(m, NodeKind::Environment, "e" + std::to_string(i), "v", i);
  NodeIndex expiring = crafted(m, NodeKind::Environment, "expiring", "v", 50);
  // An entry that expires exactly now is already gone. Created at 50, it would otherwise head the
  // list.
  m.graph.node_mut(expiring)->expires_at = at(100);
  NodeIndex later = crafted(m, NodeKind::Environment, "later", "v", 40);
  // One step past now is still current. With this entry at time 40 in front, e5 to e2 fill the
  // other four places, and e1 and e0 fall off.
  m.graph.node_mut(later)->expires_at = at(101);
  EXPECT_EQ(m.build_context("q", std::nullopt, ContextMode::Fast),
            "## Environment\n- later: v\n- e5: v\n- e4: v\n- e3: v\n- e2: v");
}

// A grounding context is the Full context of the same budget, whatever earlier contexts
// listed, and it lists facts for later contexts as if it had not been built.
TEST(GroundingContext, IgnoresAndKeepsThePlacedFacts) {
  Memgine m = full_memory();
  // The expected text comes from a second, equal memory, because a plain build records what it
  // lists and would spoil the check that m starts and stays unlisted.
  Memgine fresh = full_memory();
  const std::string query = "what is the price total";
  const std::string full = fresh.build_context(query, std::nullopt, ContextMode::Full);
  EXPECT_EQ(m.build_grounding_context(query, std::nullopt), full);
  EXPECT_TRUE(m.context_included.empty());
  EXPECT_EQ(m.build_context(query, std::nullopt, ContextMode::Full), full);  // still unlisted
  EXPECT_EQ(m.build_grounding_context(query, std::nullopt), full);           // listed, yet kept
  // The grounding build put back the record it found. Clearing it would have passed the check
  // above, but later contexts would repeat facts.
  EXPECT_FALSE(m.context_included.empty());
}

// The budget is the room beside the request, never more than the default; no room, no context.
TEST(GroundingContext, BudgetIsTheRoomUpToTheDefault) {
  auto listed = [](std::optional<std::uint64_t> room) {
    Memgine m = memgine_new();
    for (int i = 0; i < 40; ++i)  // 250 tokens each: 16 fit the default's knowledge share
      add_fact(m, "f" + std::to_string(i), "k", std::string(1000, 'a'), i);
    std::string context = m.build_grounding_context("k", room);
    std::size_t facts = 0;
    // The list marker includes the newline that ends the heading or the line before, so the first
    // fact counts as well. Searching again from one past the match keeps the loop moving.
    for (std::size_t at = context.find("\n- ["); at != std::string::npos;
         at = context.find("\n- [", at + 1))
      ++facts;
    return facts;
  };
  EXPECT_EQ(listed(std::nullopt), 16u);  // 8000: knowledge 4000
  // Room above 8000 is cut to 8000, so 4000 / 250 = 16 facts again. With 2000 the share is 1000,
  // which holds 4.
  EXPECT_EQ(listed(100000), 16u);
  EXPECT_EQ(listed(2000), 4u);  // knowledge 1000
  EXPECT_EQ(listed(1), 1u);     // the best fact is always listed
  // Zero room is a case of its own: the rule that keeps the best fact does not apply.
  EXPECT_EQ(listed(0), 0u);
}

// Full mode ranks a fact by at least its retrieval score: facts that share
// the query's common words do not crowd out the one that retrieval ranks
// first for its rare words, though their word overlap is higher.
TEST(BuildContext, ListsTheFactThatRetrievalRanksFirst) {
  Memgine m = memgine_new();
  // As the first node added it gets index 0, and tip1 gets index 1, which the checks below use. It
  // is also the oldest fact, so recency cannot be what lifts it.
  NodeIndex gzip = add_fact(m, "gzip", "gzip -k --keep",
                            "Keep (don't delete) input files during compression.", 0);
  for (int i = 1; i <= 12; ++i)
    add_fact(m, "tip" + std::to_string(i), "tip",
             "how you can make the input files of build " + std::to_string(i) + " smaller", i);
  const std::string query = "How can I make gzip keep the input files?";
  Retrieval found = retrieve_nodes(m, query, 5);
  ASSERT_EQ(found.indices.front(), gzip);
  OverlapQuery words = overlap_query(query);
  // These assertions guard the setup. Overlap alone must prefer the tip, and the retrieval score
  // must beat that overlap, or the final checks would pass without showing that retrieval matters.
  ASSERT_LT(word_overlap(words, "gzip -k --keep", m.graph.node(gzip)->content),
            word_overlap(words, "tip", m.graph.node(1)->content));
  ASSERT_GT(found.scores.front(), word_overlap(words, "tip", m.graph.node(1)->content));
  // A window of 4096 tokens leaves room for the best fact alone.
  EXPECT_NE(m.build_context(query, 4096, ContextMode::Full).find("[gzip]"), std::string::npos);
  // A room of 1 halves to a knowledge share of 0, so again a single fact is listed.
  EXPECT_NE(m.build_grounding_context(query, 1).find("[gzip]"), std::string::npos);
}

TEST(BuildContext, EmptyMemoryGivesEmptyText) {
  Memgine m = memgine_new();
  EXPECT_EQ(m.build_context("anything", std::nullopt, ContextMode::Full), "");
}

}  // namespace
}  // namespace kel::memgine
