// Reranker exchange: the exact prompt, and the yes/no reading of answers with its warning.
#include "inference/local_steps/rerank_scoring.h"

#include <gtest/gtest.h>

#include "core/trace.h"

namespace kel::inference {
namespace {

// The expected prompt is put together from literal pieces, so a changed marker, blank or newline
// in the template fails here.
TEST(RerankPrompt, TemplateWithTheSystemTextAndThreeInsertedParts) {
  const std::string head = "<|im_start|>system\n";
  const std::string after_system = "<|im_end|>\n<|im_start|>user\n<Instruct>: ";
  const std::string before_query = "\n<Query>: ";
  const std::string before_document = "\n<Document>: ";
  const std::string tail = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  // Fixing the lengths guards the expected text itself against an unnoticed edit. The head, for
  // example, is 12 characters of start marker, 6 of "system" and one newline: 19.
  EXPECT_EQ(std::vector<std::size_t>({head.size(), after_system.size(), before_query.size(),
                                      before_document.size(), tail.size()}),
            std::vector<std::size_t>({19, 40, 10, 13, 52}));
  EXPECT_EQ(build_rerank_prompt("i", "q", "d"),
            head +
                "Judge whether the Document meets the requirements based on the Query and the "
                "Instruct provided. Note that the answer can only be \"yes\" or \"no\"." +
                after_system + "i" + before_query + "q" + before_document + "d" + tail);
  // Empty parts keep their labels, so the document label is followed directly by the end marker.
  EXPECT_NE(build_rerank_prompt("", "", "").find("\n<Document>: <|im_end|>\n"), std::string::npos);
}

// Whole words are matched ignoring case, and the first yes or no decides: "no/yes" scores 0, while
// "yesno" and "nope" hold neither word.
TEST(RerankAnswer, FirstYesOrNoAmongTheFirstFiveWordsElseNeutralWithAWarning) {
  struct Case {
    std::string output;
    float score;
  };
  const std::vector<Case> cases = {
      {"yes", 1.0f},
      {"Yes.", 1.0f},
      {"  YES, it is", 1.0f},
      {"no", 0.0f},
      {"No.", 0.0f},
      {"\tno, yes", 0.0f},
      {"<think>\n\n</think>\n\nyes", 1.0f},  // think, think, yes
      {"yes-no", 1.0f},
      {"no/yes", 0.0f},
      {"a b c d yes", 1.0f},
      {"a b c d e yes", 0.5f},  // the sixth word
      {"yesno", 0.5f},
      {"nope", 0.5f},
      {"yess", 0.5f},
      {"y e s", 0.5f},
      {"maybe", 0.5f},
      {"", 0.5f},
      {" ... !? ", 0.5f},
      {"s\u00ED", 0.5f},         // the accented letter becomes a space: the word "s"
      {"yes\u00E9", 1.0f},       // "yes" then a space
      {"\xFFno\xE2\x82", 0.0f},  // ill-formed bytes separate words too
  };
  for (const Case& c : cases) {
    // One capture per case, so that the events counted below belong to this answer alone.
    core::ScopedTraceCapture capture;
    EXPECT_EQ(score_rerank_answer(c.output, "Qwen3-Reranker-0.6B"), c.score) << c.output;
    const auto events = capture.events();
    // In this table 0.5 stands for the neutral result alone, so the score also tells whether a
    // warning is due. The three values are exact in binary, which makes plain equality sound.
    if (c.score != 0.5f) {
      EXPECT_TRUE(events.empty()) << c.output;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.output;
    EXPECT_EQ(events[0].level, core::TraceLevel::warn);
    EXPECT_EQ(events[0].target, "kel_inference");
    EXPECT_EQ(events[0].message,
              "rerank: first tokens contain neither `yes` nor `no`; returning neutral 0.5");
    EXPECT_EQ(events[0].fields,
              (std::vector<core::TraceField>{{"model", std::string("Qwen3-Reranker-0.6B")},
                                             {"output", c.output}}));
  }
}

// The two-byte and the three-byte character give one space each; with the hyphen that makes the
// three spaces before "z".
TEST(AsciiAlnumOrSpace, OneSpacePerCharacterNotPerByte) {
  EXPECT_EQ(ascii_alnum_or_space("Ab1-\u00E9\u4E2Dz"), "Ab1   z");
  // The literal is split because "A" is a hex digit and would otherwise be read as part of the
  // \x82 escape.
  EXPECT_EQ(ascii_alnum_or_space("\xE2\x82"
                                 "A"),
            " A");  // one ill-formed part, one space
}

}  // namespace
}  // namespace kel::inference
