// The compaction building blocks: chunking, the two prompts, reading a
// reply, the summary without a model, commitment sentences and the event.
#include <gtest/gtest.h>

#include "core/trace.h"
#include "memgine/compaction.h"

namespace kel::memgine {
namespace {

// The position in the input serves as the node index, so the expected chunks can be read as
// positions. The join threshold is fixed at 0.65 for all cases; an empty vector stands for an item
// without an embedding.
std::vector<std::vector<NodeIndex>> chunks_of(const std::vector<std::vector<float>>& vectors,
                                              std::uint64_t max_size = 8) {
  std::vector<CompactionItem> items;
  for (std::size_t i = 0; i < vectors.size(); ++i)
    items.push_back({static_cast<NodeIndex>(i), vectors[i]});
  return cluster_for_compaction(items, 0.65f, max_size);
}

std::vector<MemoryNode> turns_of(std::initializer_list<const char*> contents) {
  std::vector<MemoryNode> turns;
  for (const char* c : contents) {
    MemoryNode n;
    n.key = "turn";
    n.content = c;
    turns.push_back(std::move(n));
  }
  return turns;
}

// The pointers borrow from the given vector, which has to outlive them and must not grow
// meanwhile. The tests therefore hold the turns in named variables.
std::vector<const MemoryNode*> pointers(const std::vector<MemoryNode>& nodes) {
  std::vector<const MemoryNode*> out;
  for (const MemoryNode& n : nodes) out.push_back(&n);
  return out;
}

TEST(ClusterForCompaction, Cases) {
  using Chunks = std::vector<std::vector<NodeIndex>>;
  // Without vectors there is nothing to compare, so the items are cut in order into runs of at
  // most eight: 8, 8 and 3.
  EXPECT_EQ(chunks_of(std::vector<std::vector<float>>(19)),
            (Chunks{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14, 15}, {16, 17, 18}}));
  // identical unit vectors join, an orthogonal one starts its own cluster
  EXPECT_EQ(chunks_of({{1, 0}, {1, 0}, {0, 1}}), (Chunks{{0, 1}, {2}}));
  // a product equal to the threshold does not join; above it does
  EXPECT_EQ(chunks_of({{1, 0}, {0.65f, 0}, {0.66f, 0}}), (Chunks{{0, 2}, {1}}));
  // a full cluster is never joined; a vectorless item after it starts a cluster
  // that vector items never join but vectorless items fill
  EXPECT_EQ(chunks_of({{1, 0}, {1, 0}, {}, {}, {1, 0}}, 2), (Chunks{{0, 1}, {2, 3}, {4}}));
  // the earliest of equally good clusters wins; the centroid is the running mean
  EXPECT_EQ(chunks_of({{1, 0}, {0, 1}, {0.8f, 0.8f}, {1, 0}}), (Chunks{{0, 2, 3}, {1}}));
}

// Both prompts ask for the same two fields, "summary" and "key_facts", which the reply parser
// reads. Turns are joined by a single line break, summaries by a line of three dashes.
TEST(CompactionPrompts, AreSentAsWritten) {
  auto turns = turns_of({"hello", "we agreed"});
  EXPECT_EQ(summary_prompt(pointers(turns)),
            "Summarize the following conversation turns into a concise paragraph that "
            "preserves:\n1. Key decisions made\n2. Important facts stated\n3. Action items or "
            "commitments\n4. Questions that remain open\n\n## Conversation\nhello\nwe agreed\n\n"
            "Respond with ONLY a JSON object:\n```json\n{\n  \"summary\": \"Concise paragraph "
            "summary preserving key information\",\n  \"key_facts\": [\"fact1\", \"fact2\"]\n}\n"
            "```");
  std::vector<std::string> summaries = {"one", "two"};
  EXPECT_EQ(fact_extraction_prompt(summaries),
            "Extract only the essential, atomic facts from these conversation summaries.\nEach "
            "fact should be a single, self-contained statement.\n\n## Summaries\none\n---\ntwo\n\n"
            "Respond with ONLY a JSON object:\n```json\n{\n  \"summary\": \"One-sentence "
            "combined summary\",\n  \"key_facts\": [\"atomic fact 1\", \"atomic fact 2\"]\n}\n"
            "```");
}

// The object is taken only when it is complete and well typed. A missing "key_facts" or a number
// among the facts rejects it as a whole, and the trimmed reply then becomes the summary, braces
// included, with no facts.
TEST(ParseCompactionReply, ReadsTheObjectOrKeepsTheTrimmedReply) {
  struct Case {
    std::string reply;
    CompactionResult expected;
  };
  std::vector<Case> cases = {
      {"  Just prose.\n", {"Just prose.", {}}},
      {"Here:\n```json\n{\"summary\": \"S\", \"key_facts\": [\"a\", \"b\"]}\n```",
       {"S", {"a", "b"}}},
      {" {\"summary\": \"S\"} ", {"{\"summary\": \"S\"}", {}}},
      {"{\"summary\": \"S\", \"key_facts\": [1]}",
       {"{\"summary\": \"S\", \"key_facts\": [1]}", {}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_compaction_reply(c.reply), c.expected) << c.reply;
  // The strict reader also accepts the fields by position in an array.
  EXPECT_EQ(parse_compaction_result_json("[\"S\", [\"a\"]]").value(),
            (CompactionResult{"S", {"a"}}));
}

TEST(FallbackSummary, KeepsMarkedSentencesOfTheMiddleTurns) {
  auto none = turns_of({});
  EXPECT_EQ(fallback_summary(pointers(none)), CompactionResult{});
  auto two = turns_of({"a", "b"});
  // With two turns there is no middle part to shorten, so first and last are just joined by a
  // space.
  EXPECT_EQ(fallback_summary(pointers(two)), (CompactionResult{"a b", {}}));
  // First and last turn are kept whole and the middle is cut to its marked sentences. The one
  // ending in "!" is stored with a full stop, and the closing "..." follows it, which gives the
  // four dots in "Friday....". The lunch sentence has no marker and is dropped.
  auto three = turns_of({"First.", "We decided to ship on Friday! Lunch was fine", "Last."});
  EXPECT_EQ(
      fallback_summary(pointers(three)),
      (CompactionResult{"First. [...1 turns summarized: We decided to ship on Friday....] Last.",
                        {"We decided to ship on Friday."}}));
  // "We plan a trip" is marked well enough to appear in the summary, but not to become a key fact,
  // so the fact list stays empty.
  auto plain = turns_of({"A", "Lunch was fine. ", "We plan a trip", "Z"});
  EXPECT_EQ(fallback_summary(pointers(plain)),
            (CompactionResult{"A [...2 turns summarized: We plan a trip....] Z", {}}));
  // When no middle sentence qualifies, the colon and the quoted part go too and only the count
  // remains.
  auto nothing = turns_of({"A", "hi", "Z"});
  EXPECT_EQ(fallback_summary(pointers(nothing)).summary, "A [...1 turns summarized...] Z");
}

TEST(ExtractCommitments, KeepsLongSentencesWithACommitmentWord) {
  // Splitting at the dots separates "A [" and "] B" from the sentence between them. This lets
  // facts be drawn from the text that the summary without a model produces.
  EXPECT_EQ(extract_commitments("A [...3 turns summarized: We decided to ship....] B"),
            (std::vector<std::string>{"3 turns summarized: We decided to ship."}));
  // The first sentence has a commitment word but is too short; the second is long enough but has
  // no such word.
  EXPECT_TRUE(extract_commitments("We agreed. Hello world, friends!").empty());
  // A kept sentence ends in a full stop whatever closed it before, here a question mark.
  EXPECT_EQ(extract_commitments("This thing works? Nothing here maybe"),
            (std::vector<std::string>{"This thing works."}));
}

TEST(LogCompaction, EmitsOnlyWhenTurnsWentAndReportsTheRatio) {
  core::ScopedTraceCapture capture;
  // Created summaries and a token count are not enough for an event; the next call shows that a
  // single dropped turn is.
  log_compaction(CompactionStats{.summaries_created = 3, .tokens_before = 10}, "semantic");
  EXPECT_TRUE(capture.events().empty());
  log_compaction(CompactionStats{.redundant_dropped = 1}, "semantic");
  log_compaction(CompactionStats{.turns_summarized = 4,
                                 .summaries_created = 1,
                                 .facts_extracted = 2,
                                 .summaries_promoted = 1,
                                 .tokens_before = 200,
                                 .tokens_after = 50},
                 "semantic");
  auto events = capture.events();
  // Fatal, because the checks below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "kel_memgine::compaction");
  EXPECT_EQ(events[0].level, core::TraceLevel::info);
  EXPECT_EQ(events[0].message, "conversation compaction completed");
  // This call left both token counts at zero, and the ratio is then defined as 1.0 instead of
  // dividing zero by zero.
  EXPECT_EQ(events[0].fields.back(), (core::TraceField{"compression_ratio", 1.0}));
  using F = core::TraceField;
  // Whole vectors are compared, so the order of the fields is fixed as well as their values. The
  // ratio is after divided by before: 50 / 200 = 0.25.
  EXPECT_EQ(events[1].fields, (std::vector<F>{{"layer", std::string("semantic")},
                                              {"tokens_before", std::uint64_t{200}},
                                              {"tokens_after", std::uint64_t{50}},
                                              {"turns_summarized", std::uint64_t{4}},
                                              {"summaries_created", std::uint64_t{1}},
                                              {"facts_extracted", std::uint64_t{2}},
                                              {"summaries_promoted", std::uint64_t{1}},
                                              {"redundant_dropped", std::uint64_t{0}},
                                              {"compression_ratio", 0.25}}));
}

}  // namespace
}  // namespace kel::memgine
