// Classification scoring: the prompt with its numbered labels, the score of each label against the
// answer, and the ordering with normalisation.
#include "inference/local_steps/label_scoring.h"

#include <gtest/gtest.h>

namespace kel::inference {
namespace {

using Scores = std::vector<formats::LabelScore>;

// Drops the labels so that a test can compare the scores as one list.
std::vector<double> score_values(const Scores& scores) {
  std::vector<double> out;
  for (const auto& s : scores) out.push_back(s.score);
  return out;
}

// Labels go in untrimmed: " ham " keeps its spaces, which gives two after "2.". An empty list
// leaves only blank lines where the labels would be.
TEST(ClassifyPrompt, NumbersTheLabelsFromOneAndFillsTheInstruction) {
  EXPECT_EQ(build_classify_prompt({"Spam", " ham "}, "Buy now!"),
            "Classify the following text into one of these categories:\n1. Spam\n2.  ham \n\n"
            "Text: Buy now!\n\nRespond with ONLY the category name, nothing else.");
  EXPECT_EQ(build_classify_prompt({}, "x"),
            "Classify the following text into one of these categories:\n\n\nText: x\n\n"
            "Respond with ONLY the category name, nothing else.");
  EXPECT_NE(build_classify_prompt({""}, "x").find("categories:\n1. \n\nText: x"),
            std::string::npos);
}

// An exact match scores 1.0 and a label contained in the answer 0.8. Otherwise the score is half
// the share of the label's words found in the answer: "Sports news" against "sports" gives 0.5 *
// 1/2 = 0.25. Containment counts one way only, or this would be 0.8. A repeated word counts each
// time, so "very very good" has 2 of 3. A label of spaces has no words and scores 0.
TEST(ScoreLabels, ExactThenContainedThenShareOfWords) {
  struct Case {
    std::vector<std::string> labels;
    std::string generated;  // before trimming and lower-casing
    std::vector<double> scores;
  };
  const std::vector<Case> cases = {
      {{"Spam", "Ham"}, "spam", {1.0, 0.0}},
      {{"positive", "negative"}, "  Positive.\n", {0.8, 0.0}},
      {{"spam"}, "1. spam", {0.8}},
      {{"Cat"}, "category", {0.8}},  // substrings, not whole words
      {{"Sports news", "Politics"}, "sports", {0.25, 0.0}},
      {{"billing question", "tech question"}, "question", {0.25, 0.25}},
      {{"yes "}, "yes", {0.5}},  // not trimmed: its one word matches
      {{"very very good"}, "very", {0.5 * 2.0 / 3.0}},
      {{"", "x"}, "answer", {0.8, 0.0}},
      {{""}, " \u3000\n", {1.0}},  // Unicode white space trimmed away
      {{"   "}, "yes", {0.0}},
      {{"\u00C9T\u00C9"}, "\u00C9t\u00E9", {1.0}},  // full lower-casing
      {{"STRASSE"}, "stra\u00DFe", {0.0}},          // lower-casing, not case folding
      {{"cat", "Cat"}, "the cat sat", {0.8, 0.8}},  // both scored
      {{"a", "b"}, "", {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const Scores scores = score_labels(c.labels, classification_answer(c.generated));
    // Has to hold before the loop, which indexes both lists by the same position.
    ASSERT_EQ(scores.size(), c.labels.size());
    for (std::size_t i = 0; i < scores.size(); ++i) {
      EXPECT_EQ(scores[i].label, c.labels[i]);
      EXPECT_DOUBLE_EQ(scores[i].score, c.scores[i]) << c.labels[i] << " vs " << c.generated;
    }
  }
}

// In the third case the sum is 0.5 + 1.0 + 0.5 = 2, so "B" becomes 0.5 and the others 0.25, still
// in request order. A sum of 0 leaves the scores alone instead of dividing by it.
TEST(RankLabelScores, HighestFirstStableThenDividedByTheSum) {
  struct Case {
    Scores in;
    Scores out;
  };
  const std::vector<Case> cases = {
      {{{"Politics", 0.0}, {"Sports news", 0.25}}, {{"Sports news", 1.0}, {"Politics", 0.0}}},
      {{{"cat", 0.8}, {"dog", 0.8}}, {{"cat", 0.5}, {"dog", 0.5}}},
      {{{"a", 0.5}, {"B", 1.0}, {"c", 0.5}}, {{"B", 0.5}, {"a", 0.25}, {"c", 0.25}}},
      {{{"x", 0.0}, {"y", 0.0}}, {{"x", 0.0}, {"y", 0.0}}},  // no match: request order, all 0
      {{}, {}},
  };
  // Copied on purpose: ranking works in place and the cases are const.
  for (Case c : cases) {
    rank_label_scores(c.in);
    ASSERT_EQ(c.in.size(), c.out.size());
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(c.in[i].label, c.out[i].label);
      EXPECT_DOUBLE_EQ(c.in[i].score, c.out[i].score) << c.out[i].label;
    }
  }
  Scores repeated = {{"very very good", 0.5 * 2.0 / 3.0}, {"bad", 0.0}};
  rank_label_scores(repeated);
  // Exact equality is fine here, since a number divided by itself is exactly 1.
  EXPECT_EQ(score_values(repeated), (std::vector<double>{1.0, 0.0}));
}

}  // namespace
}  // namespace kel::inference
