// Classification on tiny local models whose greedy answer is known (a favoured token): the prompt
// that reaches the model, the 32-token answer and its scores, the model choice with its events,
// and the failures.
#include "inference/engine/inference_engine.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/trace.h"
#include "engine_home.h"
#include "inference/engine/generation_slot.h"
#include "inference/local_steps/generate.h"
#include "inference/local_steps/label_scoring.h"
#include "tiny_local_models.h"

namespace kel::inference {
namespace {

using namespace std::chrono_literals;
using testing::EngineHome;
using testing::favouring;
using testing::install_tiny_model;

constexpr std::uint32_t kTokenX = 'x', kTokenY = 'y';  // byte tokens of the tiny vocabulary

// Without a model name the choice is left to the engine, through its configured preference or its
// routing.
formats::ClassifyRequest request(std::vector<std::string> labels,
                                 std::optional<std::string> model = std::nullopt) {
  formats::ClassifyRequest r;
  r.text = "Some text";
  r.labels = std::move(labels);
  r.model = std::move(model);
  return r;
}

// The value taken here is that of the blocking call. The outcome returned may still hold a
// classification error, which the tests inspect themselves.
ClassifyOutcome run(const EngineHandle& engine, formats::ClassifyRequest r) {
  return std::move(async::block_on(classify(engine, std::move(r))).value());
}

// Keeps the order of the outcome, so comparisons also check the sorting by score.
std::vector<std::pair<std::string, double>> pairs(const ClassifyOutcome& outcome) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& s : outcome.value()) out.emplace_back(s.label, s.score);
  return out;
}

std::vector<std::string> messages(const core::TraceCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(e.target + ": " + e.message);
  return out;
}

TEST(Classify, GreedyThirtyTwoTokenAnswerScoredWithTheLabelsKeptAsGiven) {
  EngineHome home;
  install_tiny_model(home.models(), "Qwen3-0.6B", favouring(kTokenX));
  auto engine = new_inference_engine(home.config());
  // Started after the engine is built, so just the events of the classification are compared.
  core::ScopedTraceCapture capture;
  const std::string x32(32, 'X');
  // The answer is 32 times "x". The 32-letter label equals it apart from case and gets 1.0, and
  // "xx" is contained in it and gets 0.8. Dividing by the sum 1.8 gives the expected scores. The
  // 33-letter label gets 0, which shows that the answer stops at 32 tokens. The two zero scores
  // stay in request order.
  auto scored = run(engine, request({"nothing", "xx", x32, x32 + "X"}));
  ASSERT_TRUE(scored) << scored.error().display();
  EXPECT_EQ(pairs(scored),
            (std::vector<std::pair<std::string, double>>{
                {x32, 1.0 / 1.8}, {"xx", 0.8 / 1.8}, {"nothing", 0.0}, {x32 + "X", 0.0}}));
  EXPECT_EQ(messages(capture),
            (std::vector<std::string>{"kel_inference::router: routed small task (classify)",
                                      "kel_inference: auto-routed classify request"}));
  EXPECT_EQ(capture.events()[1].fields,
            (std::vector<core::TraceField>{{"model", std::string("Qwen3-0.6B")}}));
}

TEST(Classify, TheRequestsModelThenThePreferredOneLoadsAndALoadedModelAnswersAnyName) {
  EngineHome home;
  install_tiny_model(home.models(), "Qwen3-0.6B", favouring(kTokenX));
  install_tiny_model(home.models(), "Qwen3-1.7B", favouring(kTokenY));
  auto config = home.config();
  config.preferred_classify_model = "Qwen3-1.7B";
  // One label for each model's answer, so the top label tells which model ran: index 0 for
  // Qwen3-0.6B, index 1 for Qwen3-1.7B.
  const std::vector<std::string> labels = {std::string(32, 'x'), std::string(32, 'y')};

  auto preferred = new_inference_engine(config);
  core::ScopedTraceCapture capture;
  // This call loads the preferred model. The next one depends on it: a name that does not exist is
  // still answered, because a loaded model is used whatever the request names.
  EXPECT_EQ(run(preferred, request(labels)).value().front().label, labels[1]);
  EXPECT_EQ(run(preferred, request(labels, "no-such-model")).value().front().label, labels[1]);
  EXPECT_TRUE(capture.events().empty()) << "no routing when a model is configured or named";

  // A new engine is needed, since the one above would answer with the model it already holds. With
  // nothing loaded the request's name goes before the configured preference, and its case does not
  // matter.
  auto named = new_inference_engine(config);
  EXPECT_EQ(run(named, request(labels, "qwen3-0.6b")).value().front().label, labels[0]);

  // With nothing loaded the name is really looked up. The failure is returned and the preferred
  // model is not tried instead.
  auto unknown = run(new_inference_engine(config), request(labels, "no-such-model"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "model not found: no-such-model");
}

// A model of 8 positions cuts every classification prompt, and its notice tells how many tokens
// the prompt had: the instruction in the chat template with thinking switched off.
TEST(Classify, ThePromptReachesTheModelWithThinkingSwitchedOffAlsoWithoutLabels) {
  EngineHome home;
  auto spec = testing::tiny_generation_spec();
  spec.context_length = 8;
  install_tiny_model(home.models(), "Qwen3-0.6B", spec);
  auto engine = new_inference_engine(home.config());
  // A second copy of the model, loaded to count prompt tokens independently of the engine.
  auto tokenizer = load_local_model((home.models() / "Qwen3-0.6B").string(), ComputeDevice::cpu());
  ASSERT_TRUE(tokenizer) << tokenizer.error().display();
  for (const std::vector<std::string>& labels :
       {std::vector<std::string>{"Spam", "Ham"}, std::vector<std::string>{}}) {
    const std::string prompt = build_classify_prompt(labels, "Some text");
    const auto off = local_model_encode(
        **tokenizer, format_qwen3_chat_prompt(prompt, std::nullopt, ThinkingMode::off));
    const auto automatic = local_model_encode(
        **tokenizer, format_qwen3_chat_prompt(prompt, std::nullopt, ThinkingMode::automatic));
    // If both thinking modes gave the same number of tokens, the notice could not tell which one
    // was used, so the test stops here.
    ASSERT_NE(off.value().size(), automatic.value().size());
    ::testing::internal::CaptureStderr();
    auto answered = run(engine, request(labels));
    // Ends the capture before any assertion can leave the loop, so stderr is not left redirected.
    const std::string notice = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answered) << answered.error().display();
    // Two of the 8 positions are kept for the answer.
    EXPECT_EQ(notice, "[kel-inference] truncating prompt from " + std::to_string(off->size()) +
                          " to 6 tokens (context_length=8)\n");
  }
}

TEST(Classify, AnAnswerOfReasoningAloneLeavesOnlyEmptyLabelsScoring) {
  EngineHome home;
  install_tiny_model(home.models(), "Qwen3-0.6B", favouring(fixtures::kTinyThink));
  auto engine = new_inference_engine(home.config());
  // Once the reasoning is removed the answer is empty. The empty label equals it and gets the full
  // score, while "think" gets nothing although the model produced reasoning.
  auto scored = run(engine, request({"think", ""}));
  ASSERT_TRUE(scored) << scored.error().display();
  EXPECT_EQ(pairs(scored),
            (std::vector<std::pair<std::string, double>>{{"", 1.0}, {"think", 0.0}}));
}

TEST(Classify, ASlotEmptiedBetweenTheLoadAndTheGenerationGivesBackendNotInitialized) {
  EngineHome home;
  install_tiny_model(home.models(), "Qwen3-0.6B", favouring(kTokenX));
  auto engine = new_inference_engine(home.config());
  // Loads the model beforehand, so that classification has no load of its own to do and only has
  // to wait for its turns.
  ASSERT_TRUE(async::block_on(ensure_local_generation_backend(engine, "Qwen3-0.6B")).value());
  // The holder keeps the slot while classification (which then finds the model loaded) and the
  // reset of a failed generation queue behind it in that order; the reset runs in between.
  auto holder = [&]() -> async::Task<std::string> {
    // The turn is held by this local until the coroutine ends. The pause gives the other two
    // members time to queue up behind it.
    auto turn = co_await engine->generation_backend->take_turn();
    co_await async::sleep(20ms);
    co_return std::string("held");
  };
  const formats::ClassifyRequest one_label = request({"x"});
  // The coroutine reaches its captures through the lambda object, so the lambda must live until
  // the task is finished. The named local guarantees that, which a temporary lambda would not.
  auto classifier = [&]() -> async::Task<std::string> {
    auto outcome = co_await classify(engine, one_label);
    co_return outcome ? std::string("scored") : outcome.error().display();
  };
  auto reset = [&]() -> async::Task<std::string> {
    co_await empty_generation_slot(engine);
    co_return std::string("emptied");
  };
  // The order of insertion matters: the holder has to take the slot first, and the classifier has
  // to queue before the reset.
  std::vector<async::Task<std::string>> members;
  members.push_back(holder());
  members.push_back(classifier());
  members.push_back(reset());
  auto results = async::block_on(async::join_all(std::move(members))).value();
  // Results stand in the order the members were added, not the order they finished: the reset
  // completes before the classifier fails, yet "emptied" comes last.
  EXPECT_EQ(results, (std::vector<std::string>{"held", "inference failed: backend not initialized",
                                               "emptied"}));
}

}  // namespace
}  // namespace kel::inference
