// The conversation sections over crafted turns and summaries.
#include <gtest/gtest.h>

#include "memgine/conversation_sections.h"
#include "memgine_test_support.h"

namespace kel::memgine {
namespace {

using testing::crafted;

// The index serves as the time, so the order of the list is the order of the conversation.
Memgine conversation(const std::vector<std::string>& turns) {
  Memgine m = memgine_new();
  for (std::size_t i = 0; i < turns.size(); ++i)
    crafted(m, NodeKind::Turn, "user", turns[i], static_cast<std::int64_t>(i));
  return m;
}

std::string recent(const std::vector<std::string>& turns, std::uint64_t budget = 2400) {
  return recent_context_section(conversation(turns), budget).value_or("<none>");
}

// An interruption hides turns from its opening phrase until one that resumes, and the resuming
// turn is shown. An exploration also hides the turn that ends it: "that's enough" is dropped and
// "real" is the first one back. A turn that holds both phrases, as "hold on, back to it", still
// opens an interruption. If nothing closes it, the rest stays hidden.
TEST(RecentContext, FiltersInterruptionsExplorationAndScopes) {
  struct Case {
    std::vector<std::string> turns;
    const char* shown;  // the "### Recent" lines
  } cases[] = {
      {{"plan", "HOLD ON a sec", "side remark", "ok back to it"}, "plan\nok back to it"},
      {{"plan", "hold on", "one moment more", "still away"}, "plan"},
      {{"plan", "hold on, back to it", "aside", "resume now"}, "plan\nresume now"},
      {{"plan", "[Scope: ideas] what if", "wild idea", "that's enough", "real"}, "plan\nreal"},
      {{"plan", "a [SCOPE:x] note", "next"}, "plan"},  // the marker opens an exploration
  };
  for (const Case& c : cases)
    EXPECT_EQ(recent(c.turns), std::string("## Recent Context\n### Recent\n") + c.shown);
  // Without budget there is no section at all, not an empty heading.
  EXPECT_EQ(recent({"plan"}, 0), "<none>");
}

TEST(RecentContext, BudgetTakesNewestTurnsThenSummaries) {
  Memgine m = memgine_new();
  std::string big(4000, 't');                                           // 1000 tokens each
  crafted(m, NodeKind::Summary, "summary", std::string(1600, 's'), 0);  // 400 tokens
  crafted(m, NodeKind::Turn, "user", big + "1", 1);
  crafted(m, NodeKind::Turn, "user", big + "2", 2);
  crafted(m, NodeKind::Turn, "user", big + "3", 3);
  // The two newest turns take 2000 and the third would make 3000, so it is left out. The 400 that
  // remain hold the summary exactly. Turns are picked from the newest back but printed in time
  // order.
  EXPECT_EQ(*recent_context_section(m, 2400), "## Recent Context\n### Earlier (summarized)\n" +
                                                  std::string(1600, 's') + "\n\n### Recent\n" +
                                                  big + "2\n" + big + "3");
  Memgine lone = memgine_new();
  crafted(lone, NodeKind::Summary, "summary", "short summary", 0);
  crafted(lone, NodeKind::Turn, "user", std::string(20000, 'x'), 1);
  // A turn of 5000 tokens is dropped even as the newest, unlike the best fact in the knowledge
  // cut, and the summary still gets its place.
  EXPECT_EQ(*recent_context_section(lone, 2400),
            "## Recent Context\n### Earlier (summarized)\nshort summary");
}

// A question needs both a question mark and a question word, and the word is matched inside
// others. "not sure" counts without a question mark. Text is trimmed, repeated text is listed
// once, and turns of the assistant are skipped.
TEST(KnownUnknowns, OpenPointsOfTheUser) {
  Memgine m = memgine_new();
  crafted(m, NodeKind::Turn, "user", "  Can you show me the plan?  ", 0);  // "show" holds "how"
  crafted(m, NodeKind::Turn, "user", "Is it ready?", 1);                   // no question word
  crafted(m, NodeKind::Turn, "user", "I'm not sure yet", 2);
  crafted(m, NodeKind::Turn, "Assistant", "What do you not know?", 3);
  crafted(m, NodeKind::Turn, "user", "I'm not sure yet", 4);
  EXPECT_EQ(*known_unknowns_section(m),
            "## Known Unknowns\n- Can you show me the plan?\n- I'm not sure yet");
  EXPECT_FALSE(known_unknowns_section(memgine_new()));
}

}  // namespace
}  // namespace kel::memgine
