/*
 * Checks how statistics and result records look once written, and that profile lists can be read
 * back. Profiles are read from text, so their errors carry columns; key pools and results are
 * checked on output alone. Results go through two routes: write_compact keeps the member order and
 * float width of the record, while to_value first builds a JSON value, which sorts the keys and
 * widens floats to double.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/json/writer.h"
#include "formats/inference_result.h"
#include "formats/inference_stats.h"
#include "inference_read_cases.h"

namespace kel::formats::testing {
namespace {

// Supplies 87 characters of leading members and omits the two token totals, so a successful read
// shows their defaults. The caller's members must not end in a comma.
std::string profile(std::string_view members) {
  return R"({"model_id":"m","total_calls":2,"success_count":1,"fail_count":1,"total_latency_ms":30,)" +
         std::string(members) + "}";
}

TEST(ModelProfileJson, RequiredKeysDefaultsAndTaskStats) {
  const std::string task =
      R"({"calls":1,"successes":1,"failures":0,"avg_latency_ms":12.5,"ema_quality":0.6})";
  // The token totals and quality_per_1k_tokens fall back to zero, but updated_at and ema_quality
  // have to be present. A missing member is reported where the object lacking it closes:
  // updated_at at 87 + 33 + 1 = 121, but successes at 123, the end of the inner generate object.
  const Case cases[] = {
      {profile(R"("task_stats":{},"ema_quality":0.5,"updated_at":9)"),
       R"(ok {"model_id":"m","total_calls":2,"success_count":1,"fail_count":1,"total_latency_ms":30,)"
       R"("total_input_tokens":0,"total_output_tokens":0,"task_stats":{},"ema_quality":0.5,)"
       R"("quality_per_1k_tokens":0.0,"updated_at":9})"},
      {profile(R"("task_stats":{"generate":)" + task + R"(},"ema_quality":0.5,"updated_at":9)"),
       R"(ok {"model_id":"m","total_calls":2,"success_count":1,"fail_count":1,"total_latency_ms":30,)"
       R"("total_input_tokens":0,"total_output_tokens":0,"task_stats":{"generate":)" +
           task + R"(},"ema_quality":0.5,"quality_per_1k_tokens":0.0,"updated_at":9})"},
      {profile(R"("task_stats":{},"ema_quality":0.5)"),
       "error missing field `updated_at` at line 1 column 121"},
      {profile(R"("task_stats":{},"updated_at":9)"),
       "error missing field `ema_quality` at line 1 column 118"},
      {profile(R"("task_stats":{"generate":{"calls":1}},"ema_quality":0.5,"updated_at":9)"),
       "error missing field `successes` at line 1 column 123"},
      {profile(R"("task_stats":{},"ema_quality":null,"updated_at":9)"),
       "error invalid type: null, expected f64 at line 1 column 121"},
      {profile(R"("task_stats":{},"ema_quality":0.5,"updated_at":1.5)"),
       "error invalid type: floating point `1.5`, expected u64 at line 1 column 137"},
  };
  expect_cases(from_text<ModelProfile>, cases);
}

TEST(OutcomeProfilesJson, FileTextRoundTripsAndIsAllOrNothing) {
  EXPECT_EQ(write_outcome_profiles_json({}), "[]");
  EXPECT_EQ(write_key_pool_stats_json({}), "{}");
  ModelProfile p;
  p.model_id = "qwen/qwen3-0.6b:q8_0";
  p.total_calls = 3;
  p.task_stats["code"] = TaskStats{3, 2, 1, 40.5, 0.7};
  p.updated_at = 1700000000;
  // The same profile goes in twice and both copies have to come back, so entries are not merged by
  // model_id.
  const std::string text = write_outcome_profiles_json({p, p});
  EXPECT_EQ(text.substr(0, 33), "[\n  {\n    \"model_id\": \"qwen/qwen3");
  auto back = parse_outcome_profiles_json(text);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(write_outcome_profiles_json(*back), text);

  EXPECT_FALSE(parse_outcome_profiles_json(""));
  // A text cut in half gives an error, not a shorter list of what was readable.
  EXPECT_FALSE(parse_outcome_profiles_json(text.substr(0, text.size() / 2)));
  EXPECT_EQ(parse_outcome_profiles_json("{}").error().message,
            "invalid type: map, expected a sequence");
}

TEST(OutcomeProfilesJson, NonFiniteStatisticsAreWrittenAsZero) {
  ModelProfile p;
  p.model_id = "m";
  // JSON has no NaN or infinity. If they were written as null, reading would fail, since
  // ema_quality refuses null, and one such value would cost the whole list.
  p.ema_quality = std::numeric_limits<double>::quiet_NaN();
  p.quality_per_1k_tokens = std::numeric_limits<double>::infinity();
  p.task_stats["generate"] = TaskStats{1, 1, 0, -std::numeric_limits<double>::infinity(), 0.5};
  const std::string text = write_model_profile_list_json({p});
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_TRUE(parse_outcome_profiles_json(text)) << text;
}

TEST(KeyPoolStatsJson, OneArrayPerEndpoint) {
  KeyPoolStats pools;
  pools["https://api.example"] = {KeyStats{.env_var = "K[0]", .total_requests = 2},
                                  KeyStats{.env_var = "K[1]"}};
  // Added last but written first: the closing fragment checked below matches only if the other
  // pool ends the document. A pool without keys keeps its entry as an empty array.
  pools["empty"] = {};
  const std::string text = write_key_pool_stats_json(pools);
  EXPECT_NE(text.find("\"empty\": []"), std::string::npos) << text;
  // Counters that were never set are written as 0, not left out.
  EXPECT_NE(text.find("\"env_var\": \"K[1]\",\n      \"total_requests\": 0,"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"last_success_at\": 0\n    }\n  ]\n}"), std::string::npos) << text;
}

TEST(InferenceResultJson, OmittedMembersAndFloatWidths) {
  // An unset model_used is omitted, but an empty ranked list is still written. In TranscribeResult
  // below, an empty words list is omitted.
  EXPECT_EQ(json::write_compact(RerankResult{}), R"({"ranked":[]})");
  EXPECT_EQ(json::write_compact(RerankResult{{{1, 0.93f, "d"}}, "m"}),
            R"({"ranked":[{"index":1,"score":0.93,"document":"d"}],"model_used":"m"})");
  TranscribeResult bare;
  bare.text = "hi";
  EXPECT_EQ(json::write_compact(bare), R"({"text":"hi"})");
  const TranscribeResult timed{"hi", "whisper", "en", {{0.1f, 0.5f, "hi"}}};
  EXPECT_EQ(
      json::write_compact(timed),
      R"({"text":"hi","model_used":"whisper","language":"en","words":[{"start":0.1,"end":0.5,"text":"hi"}]})");
  // 0.1f has no exact binary form, so widening it to double brings out 0.10000000149011612, while
  // 0.5 is exact and stays as it is. Writing the float directly gives the short 0.1.
  EXPECT_EQ(
      json::to_compact(json::to_value(timed)),
      R"({"language":"en","model_used":"whisper","text":"hi","words":[{"end":0.5,"start":0.10000000149011612,"text":"hi"}]})");
  SynthesizeResult audio;
  audio.audio_path = "a.wav";
  audio.media_type = "audio/wav";
  EXPECT_EQ(json::write_compact(audio), R"({"audio_path":"a.wav","media_type":"audio/wav"})");
  EXPECT_EQ(json::to_compact(json::to_value(TokenUsage{1, 2, 3, 4})),
            R"({"completion_tokens":2,"context_window":4,"prompt_tokens":1,"total_tokens":3})");
  // Here an empty param_count and a zero size_mb are written, so leaving out empty values is not a
  // rule for every record.
  EXPECT_EQ(
      json::write_compact(
          ModelSummary{"i", "n", "p", {ModelCapability::tool_use}, "", 0, 8, true, false}),
      R"({"id":"i","name":"n","provider":"p","capabilities":["tool_use"],"param_count":"","size_mb":0,)"
      R"("context_length":8,"available":true,"is_local":false})");
  LocalModelInfo info;
  info.role = LocalModelRole::embedding;
  info.param_count = "0.6B";
  EXPECT_EQ(
      json::write_compact(info),
      R"({"name":"","hf_repo":"","hf_filename":"","tokenizer_repo":"","role":"embedding","param_count":"0.6B",)"
      R"("quantized_size_mb":0,"downloaded":false})");
  // explicit is a C++ keyword and cannot name an enumerator, so the written name differs from the
  // one in code.
  EXPECT_EQ(json::write_compact(RoutingStrategy::explicit_choice), R"("explicit")");
  EXPECT_EQ(routing_strategy_display_name(RoutingStrategy::explicit_choice), "Explicit");
  EXPECT_EQ(json::write_compact(InferenceTaskKind::reasoning), R"("reasoning")");
}

}  // namespace
}  // namespace kel::formats::testing
