// The chat template byte for byte, the context cut and the sampler's steps as tables, the
// reasoning strip; and the generation loop on a tiny model, seeded, ending on "<|im_end|>".
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <random>

#include "core/async/async.h"
#include "core/unicode.h"
#include "inference/local_steps/generate.h"
#include "temp_dir.h"
#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace kel::inference {
namespace {

// Covers local generation from prompt text to answer text. The steps that need no model (template,
// prompt room, cut notice, reasoning strip, sampler) are checked against tables and fixed random
// values. The loop tests then write a tiny model and tokenizer to a temporary directory, load them
// on the CPU and run whole generations. Sampler tests go through `sample`, which turns a chosen
// random value into one token; most loop tests go through `tiny_model`, and the seeded ones also
// through `generate`, which counts draws. Repeated runs share one loaded model, so they depend on
// each generation starting from a cleared cache.
TEST(FormatQwen3ChatPrompt, TemplateTextsByteForByte) {
  struct Case {
    std::string prompt;
    std::optional<std::string> context;
    ThinkingMode mode;
    std::string expected;
  };
  // A given context swaps the system sentence, and the mode's suffix follows the context text.
  // Mode off also opens the assistant turn with an already closed think block, while on leaves
  // that turn bare. A prompt that already contains "<|im_start|>", even in its middle, comes back
  // unchanged: neither the context nor the mode is applied to it.
  const std::vector<Case> cases = {
      {"Hi", std::nullopt, ThinkingMode::automatic,
       "<|im_start|>system\nYou are a helpful "
       "assistant.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"Hi", std::nullopt, ThinkingMode::on,
       "<|im_start|>system\nYou are a helpful "
       "assistant.\n/think<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
      {"Hi", std::nullopt, ThinkingMode::off,
       "<|im_start|>system\nYou are a helpful "
       "assistant.\n/no_think<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n"
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"Q", std::string("facts"), ThinkingMode::automatic,
       "<|im_start|>system\nYou are a helpful assistant. Use the following context to inform your "
       "response.\n\nfacts"
       "<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n"},
      {"Q", std::string("facts"), ThinkingMode::off,
       "<|im_start|>system\nYou are a helpful assistant. Use the following context to inform your "
       "response.\n\nfacts"
       "\n/no_think<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\n\n</"
       "think>\n\n"},
      {"Q", std::string(""), ThinkingMode::on,
       "<|im_start|>system\nYou are a helpful assistant. Use the following context to inform your "
       "response.\n\n"
       "\n/think<|im_end|>\n<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n"},
      {"x<|im_start|>y", std::nullopt, ThinkingMode::off, "x<|im_start|>y"},
      {"<|im_start|>user\nraw", std::string("ctx"), ThinkingMode::on, "<|im_start|>user\nraw"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_qwen3_chat_prompt(c.prompt, c.context, c.mode), c.expected) << c.prompt;
}

TEST(LocalContextCut, KeepsRoomForTheAnswerInTheWindow) {
  struct Case {
    uint64_t window;
    uint64_t max_tokens;
    uint64_t room;
  };
  // These rows agree with window - min(max_tokens, 8192, window / 4). For 512 and 4096 the quarter
  // is the smallest, 128, which leaves 384; for 512 and 5 the request itself is the smallest,
  // which leaves 507. At 32768 the quarter and the cap are both 8192.
  const std::vector<Case> cases = {
      {32768, 4096, 28672},
      {32768, 10000, 24576},  // the room for the answer is capped at 8192 tokens
      {32768, 0, 32768},
      {512, 4096, 384},  // a quarter of a smaller file's window
      {512, 5, 507},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_prompt_room(c.window, c.max_tokens), c.room) << c.window << " " << c.max_tokens;
}

TEST(LocalContextCut, NoticeNamesWhatWasCut) {
  struct Case {
    Tokenizer::Tail tail;
    size_t bytes;
    uint64_t window;
    const char* notice;
  };
  // With the flag true, the tail's second value is the token count of the full prompt: 30000
  // against 28672 kept ids is a cut, 28672 against 28672 is not and gives no notice. With the flag
  // false no token count is available, so the notice gives the prompt's size in bytes instead.
  const std::vector<Case> cases = {
      {{std::vector<uint32_t>(28672), 30000, true},
       120000,
       32768,
       "[kel-inference] truncating prompt from 30000 to 28672 tokens (context_length=32768)\n"},
      {{std::vector<uint32_t>(28672), 28672, true}, 120000, 32768, nullptr},
      {{std::vector<uint32_t>(384), 0, false},
       52428800,
       512,
       "[kel-inference] truncating prompt of 52428800 bytes to its last 384 tokens "
       "(context_length=512)\n"},
  };
  // A null notice in the table and an absent result both become "none", so one comparison covers
  // both kinds of row.
  for (const Case& c : cases)
    EXPECT_EQ(local_cut_notice(c.tail, c.bytes, c.window).value_or("none"),
              c.notice ? c.notice : "none");
}

TEST(StripThinkBlocks, Table) {
  struct Case {
    std::string text;
    ThinkingMode mode;
    std::string expected;
  };
  // Mode on returns the text untouched. In the other modes everything through the first "</think>"
  // goes, along with the whitespace after it, Unicode spaces included; a later closing tag and
  // trailing spaces stay. The opening tag may be missing, but an opening tag without a closing one
  // removes the rest. Text without tags keeps its outer whitespace.
  const std::vector<Case> cases = {
      {"<think>\nreasoning\n</think>\n\nAnswer", ThinkingMode::automatic, "Answer"},
      {"<think>\nreasoning\n</think>\n\nAnswer", ThinkingMode::on,
       "<think>\nreasoning\n</think>\n\nAnswer"},
      {"<think>\nreasoning\n</think>\n\nAnswer", ThinkingMode::off, "Answer"},
      {"<think>never closed", ThinkingMode::automatic, ""},
      {"<think>never closed", ThinkingMode::on, "<think>never closed"},
      {"lost</think> kept  ", ThinkingMode::off, "kept  "},
      {"a</think>\u00a0\u3000b</think>c", ThinkingMode::automatic, "b</think>c"},
      {"  plain text \n", ThinkingMode::automatic, "  plain text \n"},
      {"", ThinkingMode::automatic, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_think_blocks(c.text, c.mode), c.expected) << c.text;
}

// The fields not set here keep their defaults, which some of the loop tests rely on.
GenerateParams params_of(double temperature, double top_p, size_t top_k) {
  GenerateParams p;
  p.temperature = temperature;
  p.top_p = top_p;
  p.top_k = top_k;
  return p;
}

// Braced initialisers run left to right, so the size is read before the vector is moved from. With
// parentheses and function arguments that order would not be guaranteed.
Logits row(std::vector<float> v) {
  return Logits{{1, v.size()}, std::move(v)};
}

// A random source that returns one fixed value: r = (value >> 8) * 2^-24.
RandomSource fixed(uint32_t value) {
  return [value] { return value; };
}
uint32_t for_r(double r) {
  return static_cast<uint32_t>(r * 16777216.0) << 8;
}
// Gives r = 1 - 2^-24, the largest possible value, so the draw lands on the last token still in
// play. That makes it a probe for how far a cut reaches.
constexpr uint32_t kMaxRandom = 0xFFFFFFFFu;

uint32_t sample(std::vector<float> logits, double temperature, double top_p, uint64_t top_k,
                uint32_t random) {
  auto r = sample_next_token(row(std::move(logits)), params_of(temperature, top_p, top_k),
                             fixed(random));
  EXPECT_TRUE(r.ok()) << r.error().display();
  // UINT32_MAX is no index in these short rows, so a sampling error also fails the caller's
  // comparison, and the value of a failed result is not read.
  return r.ok() ? *r : UINT32_MAX;
}

// The softmax of log(p) gives p back when the values sum to 1, so tests can state probabilities
// directly and run at temperature 1.
std::vector<float> logs(std::vector<float> p) {
  for (float& x : p) x = std::log(x);
  return p;
}

TEST(SampleNextToken, GreedyIgnoresTopKAndTopP) {
  // Zero and negative temperatures both take the greedy path. The largest possible r and tight
  // cuts are passed to show that they have no effect, and of the two logits equal to 5 the first
  // one wins.
  for (double t : {0.0, -1.0}) {
    EXPECT_EQ(sample({1, 5, 3, 5}, t, 0.1, 1, kMaxRandom), 1u);
    EXPECT_EQ(sample({-2, -1, -3}, t, 0.9, 0, 0), 1u);
  }
}

TEST(SampleNextToken, TopKKeepsOneMoreThanK) {
  // Logits 4, 3, 2, 1 with top_k 1: threshold 3, the first two stay in play.
  EXPECT_EQ(sample({4, 3, 2, 1}, 1.0, 1.0, 1, kMaxRandom), 1u);
  // With r at 0 the draw takes the first token, so together with the line above the set in play is
  // pinned at both ends.
  EXPECT_EQ(sample({4, 3, 2, 1}, 1.0, 1.0, 1, 0), 0u);
  // 0 turns the cut off, 3 keeps 3 + 1 = 4 tokens, which is the whole row, and 4 and 9 are not
  // below the row's length. In each case the last token stays reachable.
  for (uint64_t k : {0u, 3u, 4u, 9u})
    EXPECT_EQ(sample({4, 3, 2, 1}, 1.0, 1.0, k, kMaxRandom), 3u) << k;
  // Ties at the threshold all stay.
  EXPECT_EQ(sample({4, 3, 3, 1}, 1.0, 1.0, 1, kMaxRandom), 2u);
}

// The token whose probability lifts the running sum above p is itself kept, so the set is never
// empty: with p at 0 the first sum, 0.6, already exceeds it.
TEST(SampleNextToken, TopPKeepsTheSmallestSetAboveP) {
  const auto p = logs({0.6f, 0.35f, 0.05f});
  // Running sums 0.6, 0.95: the first two stay, renormalised to 0.6/0.95 and 0.35/0.95.
  EXPECT_EQ(sample(p, 1.0, 0.9, 0, kMaxRandom), 1u);
  EXPECT_EQ(sample(p, 1.0, 0.9, 0, for_r(0.63)), 0u);  // 0.6 / 0.95 = 0.6316
  EXPECT_EQ(sample(p, 1.0, 0.9, 0, for_r(0.64)), 1u);
  EXPECT_EQ(sample(p, 1.0, 0.0, 0, kMaxRandom), 0u);  // only the most probable
  EXPECT_EQ(sample(p, 1.0, 1.0, 0, kMaxRandom), 2u);  // unchanged
  EXPECT_EQ(sample(p, 1.0, NAN, 0, kMaxRandom), 2u);  // not a number: skipped
  // 0.5, 0.3, 0.2 with 0.9: the sum first exceeds 0.9 at the third token.
  EXPECT_EQ(sample(logs({0.5f, 0.3f, 0.2f}), 1.0, 0.9, 0, kMaxRandom), 2u);
}

TEST(SampleNextToken, TemperatureScalesBeforeTheSoftmax) {
  // At temperature 0.5, logits 0 and log(3)/2 give probabilities 1/4 and 3/4.
  const std::vector<float> l = {0.0f, static_cast<float>(std::log(3.0) / 2)};
  EXPECT_EQ(sample(l, 0.5, 1.0, 0, for_r(0.24)), 0u);
  // Without the scaling, token 0 would hold 1 / (1 + 1.732) = 0.366 and would still be picked at
  // 0.26. This line therefore fails if the temperature is not applied.
  EXPECT_EQ(sample(l, 0.5, 1.0, 0, for_r(0.26)), 1u);
}

TEST(SampleNextToken, DrawsOnTheLastRowAndReportsShapeErrors) {
  // The first row peaks at index 0 and the last row at index 2, so the result tells which row was
  // read.
  Logits two_rows{{2, 3}, {9, 0, 0, 0, 0, 9}};
  auto r = sample_next_token(two_rows, params_of(0.0, 1.0, 0));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2u);
  auto bad = sample_next_token(Logits{{}, {}}, GenerateParams{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "inference failed: squeeze: logits have no dimensions");
}

TEST(ModelHasCapability, SearchesTheCapabilityList) {
  formats::ModelSchema schema;
  // The capability looked up below stands second, so checking just the first entry would not find
  // it.
  schema.capabilities = {formats::ModelCapability::generate, formats::ModelCapability::rerank};
  EXPECT_TRUE(model_has_capability(schema, formats::ModelCapability::rerank));
  EXPECT_FALSE(model_has_capability(schema, formats::ModelCapability::embed));
}

TEST(SampleNextToken, DefaultSourceDrawsOnlyTokensInPlay) {
  // No random source is passed, so the draws are not reproducible; many rounds make a stray token
  // likely to show. Tokens 0 and 1 hold 0.5 each, and the sum passes 0.9 at the second, so both
  // stay.
  for (int i = 0; i < 200; ++i) {
    auto r = sample_next_token(row({5, 5, -1e9f, -1e9f}), params_of(0.7, 0.9, 0));
    ASSERT_TRUE(r.ok());
    EXPECT_LT(*r, 2u);
  }
}

// Members are destroyed in reverse order, so the model goes before the directory that holds its
// files.
struct TinyModel {
  testing::TempDir dir;
  std::unique_ptr<LocalModel> model;
};

// Writes the model and tokenizer files that `load_local_model` expects side by side in one
// directory, then loads them from there. The caller must keep the returned object for as long as
// it uses the model.
std::unique_ptr<TinyModel> tiny_model(fixtures::TinyQwen3Spec spec = {}, uint32_t positions = 256) {
  auto t = std::make_unique<TinyModel>();
  // The `positions` argument replaces any context length already set in the caller's spec.
  spec.context_length = positions;
  // A caller that names no token gets a mild push towards the end token, so that sampled replies
  // come to an end. A test that wants no such push has to name some token and set its favour to 0,
  // as the long-prompt tests do.
  if (!spec.favoured_token) {
    spec.favoured_token = fixtures::kTinyImEnd;
    spec.favour = 0.3f;
  }
  EXPECT_TRUE(fixtures::write_tiny_qwen3(spec, t->dir.file("model.gguf")).ok());
  std::ofstream(t->dir.file("tokenizer.json")) << fixtures::tiny_tokenizer_json();
  auto m = load_local_model(t->dir.path().string(), ComputeDevice::cpu());
  EXPECT_TRUE(m.ok()) << m.error().display();
  t->model = std::move(*m);
  return t;
}

struct Generation {
  std::string text;
  // Counts the calls to the random source, which shows how far the loop went even when a token
  // adds no text.
  size_t draws = 0;
};

Generation generate(LocalModel& model, uint32_t seed, std::vector<std::string> stop = {}) {
  GenerateRequest request;
  request.prompt = "hello";
  request.params = params_of(1.0, 1.0, 0);
  // Keeps the reasoning strip out of the way, so the text shows what was generated even if the
  // model happens to emit think tags.
  request.params.thinking = ThinkingMode::on;
  request.params.max_tokens = 100;
  request.params.stop = std::move(stop);
  Generation run;
  std::mt19937 rng(seed);
  // `block_on` finishes the run within this statement, so the references to `run` and `rng` that
  // the lambda holds stay valid for each draw. The outer `value()` unwraps the async result;
  // `text` still holds the generation's own success or error.
  auto text = async::block_on(run_local_generation(model, request, [&] {
                ++run.draws;
                return static_cast<uint32_t>(rng());
              })).value();
  EXPECT_TRUE(text.ok()) << text.error().display();
  run.text = text.ok() ? *text : "";
  return run;
}

TEST(RunLocalGeneration, SeededLoopEndsOnImEnd) {
  // The dense model and the mixture-of-experts model.
  for (const auto& spec : {fixtures::TinyQwen3Spec{}, fixtures::tiny_qwen3moe(4, 2)}) {
    auto t = tiny_model(spec);
    // Whether the end token turns up within 100 draws depends on the seed. A change to the
    // fixture's weights or to the order of draws can call for other seeds.
    for (uint32_t seed : {1u, 3u, 5u, 7u, 8u}) {
      Generation a = generate(*t->model, seed);
      EXPECT_LT(a.draws, 100u) << spec.prefix() << ", seed " << seed
                               << ": the loop should stop on <|im_end|> before max_tokens";
      Generation b = generate(*t->model, seed);
      EXPECT_EQ(a.text, b.text);  // the opening clear makes runs independent
    }
  }
}

TEST(RunLocalGeneration, StopsWhenTheTextContainsAStopString) {
  auto t = tiny_model();
  Generation full = generate(*t->model, 7);
  ASSERT_GE(full.text.size(), 4u) << "seed 7 gives too short a reply for this test";
  // One whole character from the middle of the reply.
  size_t at = 0;
  // Moves on by whole UTF-8 characters while the next one still ends within the first half, so the
  // stop string is never a broken sequence. For ten ASCII bytes `at` ends at 5, and the stop
  // string is the sixth byte.
  while (at + core::decode_utf8_at(full.text, at).length <= full.text.size() / 2)
    at += core::decode_utf8_at(full.text, at).length;
  const std::string stop = full.text.substr(at, core::decode_utf8_at(full.text, at).length);
  Generation cut = generate(*t->model, 7, {stop});
  // The same character may also occur before `at`, so the end is measured from its first
  // occurrence.
  const size_t end = full.text.find(stop) + stop.size();
  EXPECT_EQ(full.text.compare(0, cut.text.size(), cut.text), 0)
      << "the stopped text is a prefix of the full one";
  // A lower bound and not an equality, because the token that completes the stop string may carry
  // further text.
  EXPECT_GE(cut.text.size(), end);
  EXPECT_NE(cut.text.find(stop), std::string::npos);
  EXPECT_LE(cut.draws, full.draws);
}

TEST(RunLocalGeneration, EmptyStopTextEndsAfterTheFirstTokenEvenWhenItDecodesToNothing) {
  fixtures::TinyQwen3Spec spec;
  spec.favoured_token = 0xE4;  // a UTF-8 lead byte: decodes to nothing on its own
  spec.favour = 40.0f;
  auto t = tiny_model(spec);
  Generation cut = generate(*t->model, 3, {""});
  // A count of one shows that the stop check also runs after a token that has added no text yet.
  EXPECT_EQ(cut.draws, 1u) << "only the prefill's draw: the first kept token ends generation";
}

TEST(RunLocalGeneration, APromptLongerThanTheFilesWindowKeepsItsEnd) {
  fixtures::TinyQwen3Spec spec;
  spec.favoured_token = 'q';
  spec.favour = 0;  // the random weights alone choose: the answer follows the prompt's end
  auto t = tiny_model(spec);  // a window of 256 positions
  // This shared tail is 750 bytes long. The two prompts differ just in the run of "x" before it.
  std::string tail;
  for (int i = 0; i < 40; ++i) tail += "line " + std::to_string(i) + " of the end\n";
  std::vector<std::string> answers;
  for (size_t head : {size_t{20000}, size_t{400000}}) {
    GenerateRequest request;
    request.prompt = std::string(head, 'x') + "\n" + tail;
    request.params = params_of(0.0, 1.0, 0);
    // With 8 answer tokens in a window of 256, the prompt gets 256 - 8 = 248 positions.
    // Temperature 0 removes chance, so different answers could come only from different kept
    // tokens.
    request.params.max_tokens = 8;
    auto text = async::block_on(run_local_generation(*t->model, request)).value();
    ASSERT_TRUE(text.ok()) << text.error().display();
    answers.push_back(*text);
  }
  // Two empty answers would also be equal and would prove nothing about the cut.
  EXPECT_FALSE(answers[0].empty());
  EXPECT_EQ(answers[0], answers[1]) << "both prompts end in the same tokens that fit";
}

TEST(RunLocalGeneration, APromptLongerThanARunIsFedARunAtATimeAndAnswersAsOnePassWould) {
  fixtures::TinyQwen3Spec spec;
  spec.favoured_token = 'q';
  spec.favour = 0;  // the random weights alone choose
  auto t = tiny_model(spec, 2048);
  LocalModel& model = *t->model;
  std::string prompt;
  for (int i = 0; prompt.size() < 1400; ++i) prompt += "item " + std::to_string(i) + "; ";
  GenerateRequest request;
  request.prompt = prompt;
  request.params = params_of(0.0, 1.0, 0);
  request.params.thinking = ThinkingMode::on;
  request.params.max_tokens = 6;
  // The oracle: the whole prompt in one pass, then one greedy pass per token.
  auto ids =
      local_model_encode(model, format_qwen3_chat_prompt(prompt, std::nullopt, ThinkingMode::on));
  ASSERT_TRUE(ids.ok());
  // The prompt must need more than one run, or the split under test would not happen. It must also
  // fit the window together with the answer, or the generation would cut it while the reference
  // passes below would not.
  ASSERT_GT(ids->size(), kPromptRunIds);
  ASSERT_LE(ids->size() + request.params.max_tokens, local_model_positions(model));
  // The reference pass starts at position 0, so nothing may remain in the cache from earlier use
  // of the model.
  local_model_clear_kv_cache(model);
  auto logits = local_model_forward(model, *ids, 0);
  std::vector<uint32_t> answer;
  // The prompt fills positions 0 to size - 1, so the first answer token is fed at position size
  // and each later one a position further.
  for (uint64_t position = ids->size(); answer.size() < request.params.max_tokens; ++position) {
    ASSERT_TRUE(logits.ok()) << logits.error().display();
    const uint32_t next = *sample_next_token(*logits, request.params);
    // An end token closes the answer without becoming part of it, so the check comes before the
    // push.
    if (next == fixtures::kTinyImEnd || next == fixtures::kTinyEndOfText) break;
    answer.push_back(next);
    logits = local_model_forward(model, std::span(&next, 1), position);
  }
  auto expected = local_model_decode(model, answer);
  ASSERT_TRUE(expected.ok());

  LocalGeneration generation(model, request);
  ASSERT_TRUE(generation.start(false).ok());
  size_t steps = 0;
  while (true) {
    auto piece = generation.step();
    ASSERT_TRUE(piece.ok()) << piece.error().display();
    // An empty optional marks the end of the generation and is not counted as a step.
    if (!*piece) break;
    ++steps;
  }
  // Division rounded up: a prompt one id longer than two full runs takes three.
  const size_t runs = (ids->size() + kPromptRunIds - 1) / kPromptRunIds;
  EXPECT_EQ(steps, runs + answer.size()) << "one step per run of the prompt, then per token";
  generation.finish();
  EXPECT_EQ(generation.answer(), *expected);
}

TEST(RunLocalGeneration, EndsAtTheFilesLastPositionInsteadOfRunningPastIt) {
  fixtures::TinyQwen3Spec spec;
  spec.favoured_token = 'q';
  spec.favour = 40.0f;  // every greedy step picks "q"
  auto t = tiny_model(spec);
  GenerateRequest request;
  request.prompt = "hi";
  request.params = params_of(0.0, 1.0, 0);
  // Far more than the window holds, so the window and not this limit has to end the loop. A prompt
  // of 30 ids, for example, leaves 226 further passes and so gives 227 letters.
  request.params.max_tokens = 100000;
  auto text = async::block_on(run_local_generation(*t->model, request)).value();
  ASSERT_TRUE(text.ok()) << text.error().display();
  // The request leaves the thinking mode unset, while this template is built with automatic. The
  // counts match only as long as automatic is the default.
  auto prompt = local_model_encode(
      *t->model, format_qwen3_chat_prompt("hi", std::nullopt, ThinkingMode::automatic));
  ASSERT_TRUE(prompt.ok());
  // One token from the prompt's pass, then one per pass until the 256th position.
  EXPECT_EQ(*text, std::string(256 - prompt->size() + 1, 'q'));
}

TEST(RunLocalGeneration, EmptyPromptAfterTemplateIsNeverEmptyButMaxTokensZeroIs) {
  auto t = tiny_model();
  GenerateRequest request;
  request.prompt = "hi";
  // The template still produces a prompt for the model, so the missing answer comes from this
  // limit alone, and the call must succeed.
  request.params.max_tokens = 0;
  auto text = async::block_on(run_local_generation(*t->model, request)).value();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
}

}  // namespace
}  // namespace kel::inference
