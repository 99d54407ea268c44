/*
 * Pins how a prompt's wording and length turn into a complexity class, and how that class becomes
 * a capability list and a task kind. The cases follow the order of the routing decision: word
 * count to token estimate, estimate and phrases to class, then class, prompt and flags to
 * capabilities. Expected values sit on both sides of each length limit, so a change in rounding or
 * in a limit shows up as a failure here. The tests share no state beyond one prompt builder.
 */
#include "inference/routing/task_complexity.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::inference {
namespace {

using formats::TaskComplexity;

// Puts a space between words but none at the end; a count of 0 gives an empty string.
std::string words(int count, std::string_view word = "hello") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += word;
  }
  return out;
}

TEST(TokensEstimate, CountsWhiteSpaceSeparatedWords) {
  EXPECT_EQ(tokens_estimate(""), 0u);
  EXPECT_EQ(tokens_estimate("  a\t\tb \u3000c  "), 3u);  // ideographic space separates too
  // The four figures fit 1.3 tokens per word, rounded down: 23 words are 29.9, so 29; 24 are 31.2,
  // so 31; 385 are 500.5, so 500; 386 are 501.8, so 501. The classifier table below reuses these
  // counts because its class changes between them.
  EXPECT_EQ(tokens_estimate(words(23)), 29u);
  EXPECT_EQ(tokens_estimate(words(24)), 31u);
  EXPECT_EQ(tokens_estimate(words(385)), 500u);
  EXPECT_EQ(tokens_estimate(words(386)), 501u);
}

TEST(ClassifyTaskComplexity, Table) {
  const std::string rust_block = "Look:\n```rust\nfn main() {}\n```\n";
  const std::string go_block = "```go\npackage main\nfunc Run() {}\n```";
  // The marker-like words "def" and "fn" stand after the closing fence, so this prompt shows that
  // they do not count once a closed block has been found.
  const std::string prose_block = "```text\nthe quick brown fox\n```\nplease def fn ";
  struct Case {
    std::string prompt;
    TaskComplexity expected;
  } cases[] = {
      {"", TaskComplexity::simple},
      {"hi", TaskComplexity::simple},
      {words(23), TaskComplexity::simple},
      {words(24), TaskComplexity::medium},
      {"what is " + words(100), TaskComplexity::simple},  // a simple phrase keeps it simple
      {words(385), TaskComplexity::medium},
      {words(386), TaskComplexity::complex},
      {"What is " + words(400), TaskComplexity::complex},  // length wins over simple phrases
      {"Fix the typo", TaskComplexity::code},
      {"Please debug this", TaskComplexity::code},
      {"a prefix of words", TaskComplexity::code},  // "fix" is a substring match
      {"What is the architecture", TaskComplexity::complex},
      {"Compare these two poems", TaskComplexity::complex},
      {"unclosed ```python and then nothing", TaskComplexity::code},
      {rust_block, TaskComplexity::code},
      {go_block, TaskComplexity::code},
      {"```\nconst handler = function named() {}\n```", TaskComplexity::code},
      // A closed block without declarations in any language: the markers are not consulted.
      {prose_block, TaskComplexity::simple},
      {prose_block + " and a bug", TaskComplexity::code},
      {"```\n   \n```", TaskComplexity::simple},
      {"Class act", TaskComplexity::simple},  // markers are case-sensitive
      {"my class is big", TaskComplexity::code},
      {"let it be", TaskComplexity::code},
      {"WHAT IS love", TaskComplexity::simple},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_task_complexity(c.prompt), c.expected) << c.prompt;
  }
}

// Either two different item numbers, two bullets or a connecting phrase is enough. One bullet is
// not, and "1." beside "1)" is still one number.
TEST(DetectMultiToolRequest, Table) {
  struct Case {
    std::string_view prompt;
    bool expected;
  } cases[] = {
      {"1. rename it 2. test it", true},
      {"1) rename it and 1) test it", false},  // the same number counts once
      {"1.\nrename 2.\ntest", false},          // a line break is not the space
      {"1) one 2. two", true},
      {"Do both please", true},
      {"update x, ADDITIONALLY update y", true},
      {"- add a - add b", true},  // bullets need not start a line
      {"- add a\n- fix b", true},
      {"- add a", false},
      {"rename it", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_multi_tool_request(c.prompt), c.expected) << c.prompt;
  }
}

TEST(RequestCapabilities, BaseThenVisionThenTools) {
  using C = formats::ModelCapability;
  EXPECT_EQ(request_capabilities(TaskComplexity::medium, "x", false, false),
            std::vector<C>{C::generate});
  // The prompt lists two steps, yet without tools neither tool capability is added. The comparison
  // is between vectors, so the order of the entries matters as well.
  EXPECT_EQ(request_capabilities(TaskComplexity::complex, "1. a 2. b", true, false),
            (std::vector<C>{C::reasoning, C::vision}));
  EXPECT_EQ(request_capabilities(TaskComplexity::code, "1. a 2. b", true, true),
            (std::vector<C>{C::code, C::vision, C::tool_use, C::multi_tool_call}));
  EXPECT_EQ(request_capabilities(TaskComplexity::simple, "one thing", false, true),
            (std::vector<C>{C::generate, C::tool_use}));
}

TEST(TaskKindForComplexity, MapsEachClass) {
  using K = formats::InferenceTaskKind;
  EXPECT_EQ(task_kind_for_complexity(TaskComplexity::simple), K::generate);
  EXPECT_EQ(task_kind_for_complexity(TaskComplexity::medium), K::generate);
  EXPECT_EQ(task_kind_for_complexity(TaskComplexity::code), K::code);
  EXPECT_EQ(task_kind_for_complexity(TaskComplexity::complex), K::reasoning);
}

}  // namespace
}  // namespace kel::inference
