/*
 * Checks helpers that running several agents rests on: cutting text at a byte limit, wording
 * errors, and building contexts, runtimes and mailboxes. The first two tests go through tables of
 * inputs and expected text. The context test builds two runtimes from one context and a third from
 * another, changes something through the first, and looks through the others to see what is
 * shared.
 */
#include "multi/agent_runner.h"

#include "engine/tool_registration.h"
#include "scripted_runner.h"

namespace kel::multi::testing {
namespace {

TEST(TruncateAtCharBoundary, CutsBackToTheStartOfACharacter) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string e_acute = "\xC3\xA9";        // two bytes
  const std::string euro = "\xE2\x82\xAC";       // three bytes
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  // Limits count bytes. In "ab" plus the euro sign the sign fills bytes 2 to 4, so a limit of 4
  // falls inside it and the cut moves back to 2. With a "c" added, byte 5 starts a new character
  // and a limit of 5 stands.
  const std::vector<Case> cases = {
      {"a" + e_acute, 2, "a"},            // byte 2 continues the two-byte character
      {"a" + e_acute, 3, "a" + e_acute},  // the whole text
      {"a" + e_acute, 99, "a" + e_acute},
      {"abc", 0, ""},
      {"", 0, ""},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro + "c", 5, "ab" + euro},
      {smile + smile, 7, smile},
      {std::string(299, 'x') + e_acute, 300, std::string(299, 'x')},
      {std::string(301, 'x'), 300, std::string(300, 'x')},
  };
  for (const Case& c : cases) {
    std::string_view cut = truncate_at_char_boundary(c.text, c.limit);
    EXPECT_EQ(cut, c.expected) << "limit " << c.limit;
    EXPECT_LE(cut.size(), c.limit);
    // The result borrows from the text, so the text must outlive it.
    EXPECT_EQ(cut.data(), c.text.data()) << "a view into the text, not a copy";
  }
}

TEST(MultiAgentError, DisplaysEachVariant) {
  // Names go between the quotes unescaped, and an empty message leaves the space after the colon.
  const std::vector<std::pair<MultiAgentError, std::string>> cases = {
      {AgentFailed{"writer", "Python agent error: boom"},
       "agent 'writer' failed: Python agent error: boom"},
      {AgentFailed{"it's \"x\"", ""}, "agent 'it's \"x\"' failed: "},
      {MailboxSendError{"closed"}, "mailbox send error: closed"},
      {MailboxRecvTimeout{"critic"}, "mailbox recv timeout for agent 'critic'"},
      {UnknownSpecialist{"lawyer"}, "unknown specialist: 'lawyer'"},
      {NoAgentsProducedOutput{}, "no agents produced output"},
      {MaxRoundsExceeded{3}, "max rounds exceeded: 3"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(format_multi_agent_error(error), text);
}

TEST(AgentContext, RuntimesOfOneContextShareStateButNotToolsAndContextsShareNothing) {
  const AgentContext first = new_agent_context();
  const AgentContext second = new_agent_context();
  engine::Runtime a = build_engine_runtime_from_context(first);
  engine::Runtime b = build_engine_runtime_from_context(first);
  engine::Runtime other = build_engine_runtime_from_context(second);

  // State is written through one runtime and must be visible in its sibling but not across
  // contexts.
  a->state->set("k", json::Value("v"), "test");
  EXPECT_TRUE(b->state->exists("k"));
  EXPECT_FALSE(other->state->exists("k"));
  EXPECT_EQ(a->event_log, b->event_log);
  EXPECT_EQ(a->policies, b->policies);
  EXPECT_NE(a->event_log, other->event_log);
  EXPECT_NE(a->policies, other->policies);

  // Tools belong to the single runtime, so registering one in a must not make it appear in b.
  run(engine::engine_register_tool_by_name(a, "search"));
  EXPECT_EQ(a->tools->value.count("search"), 1u);
  EXPECT_EQ(b->tools->value.count("search"), 0u);
}

TEST(AgentMailbox, StartsEmptyWithInboxesOf64) {
  SharedMailbox mailbox = new_agent_mailbox();
  EXPECT_TRUE(mailbox->inboxes.value.empty());
  EXPECT_EQ(mailbox->capacity, 64u);
}

}  // namespace
}  // namespace kel::multi::testing
