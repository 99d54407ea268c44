#include <gtest/gtest.h>

#include <string>

#include "inference/remote/prompt_truncation.h"
#include "inference/remote/remote_endpoint.h"

namespace kel::inference::remote {
namespace {

TEST(JoinEndpointPath, CompleteMatchesOnly) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h/", "/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1/chat/completions//", "/v1/chat/completions", "http://h/v1/chat/completions"},
      {"http://h/v1", "/v1/chat/completions", "http://h/v1/v1/chat/completions"},
      {"http://h///", "", "http://h"},
      {"http://h/", "///", "http://h"},
      {"///", "/v1/messages", "/v1/messages"},
      {"http://h", "//v1/messages", "http://h//v1/messages"},
  };
  for (const auto& [base, path, expected] : cases)
    EXPECT_EQ(join_endpoint_path(base, path), expected);
}

TEST(RemoteEndpoint, SourcesAndModelNames) {
  formats::ModelSchema schema;
  schema.id = "m:1";
  schema.name = "shown";
  schema.source = formats::OllamaSource{"tag", "http://127.0.0.1:11434"};
  auto ollama = remote_endpoint_of_schema(schema);
  ASSERT_TRUE(ollama);
  EXPECT_EQ(ollama->endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(ollama->protocol, formats::RemoteProtocol::open_ai_compat);
  EXPECT_EQ(remote_api_model_name(schema), "shown");

  schema.source = formats::VllmMlxSource{"http://127.0.0.1:8000/", "served"};
  EXPECT_EQ(remote_endpoint_of_schema(schema)->endpoint, "http://127.0.0.1:8000/");
  EXPECT_EQ(remote_api_model_name(schema), "served");

  formats::RemoteApiSource api;
  api.endpoint = "https://a";
  api.protocol = formats::RemoteProtocol::anthropic;
  schema.source = api;
  EXPECT_EQ(remote_endpoint_of_schema(schema)->protocol, formats::RemoteProtocol::anthropic);

  schema.source = formats::ProprietarySource{"p", "https://p", {}, {}};
  auto proprietary = remote_endpoint_of_schema(schema);
  ASSERT_FALSE(proprietary);
  EXPECT_EQ(proprietary.error().display(), "inference failed: model m:1 is not remote");
  schema.source = formats::LocalSource{};
  EXPECT_FALSE(remote_endpoint_of_schema(schema));
}

std::string truncated(std::string_view prompt, std::uint64_t max_tokens, std::uint64_t window,
                      std::optional<std::string> system = std::nullopt,
                      std::optional<std::vector<json::Value>> tools = std::nullopt) {
  return truncate_prompt_to_context_window(prompt, system, tools, max_tokens, window)
      .value_or(std::string(prompt));
}

TEST(PromptTruncation, BudgetBoundary) {
  // 8192 - (4096 + 100) leaves 3996 tokens, 15984 bytes.
  const std::string fits(15987, 'a');
  EXPECT_EQ(truncated(fits, 4096, 8192), fits);
  const std::string over = "first line\n" + std::string(15977, 'b');
  ASSERT_EQ(over.size(), 15988u);
  const std::string cut = truncated(over, 4096, 8192);
  EXPECT_EQ(cut, std::string(kTruncationMarker) + std::string(15977, 'b'));
  // A present system text counts at least 1, an empty tools list (its "[]") 1 more.
  EXPECT_EQ(truncated(fits, 4096, 8192, std::string()), "[...truncated...]\n" + fits.substr(7));
  EXPECT_EQ(
      truncated(std::string(15979, 'a'), 4096, 8192, std::string(), std::vector<json::Value>{}),
      std::string(15979, 'a'));
  EXPECT_NE(
      truncated(std::string(15980, 'a'), 4096, 8192, std::string(), std::vector<json::Value>{}),
      std::string(15980, 'a'));
  // The definitions count as their compact text as one array: [{"name":"f"}] is 14 bytes, 3.
  const std::vector<json::Value> tool = {json::Value{{"name", "f"}}};
  EXPECT_EQ(truncated(std::string(15971, 'a'), 4096, 8192, std::string(), tool),
            std::string(15971, 'a'));
  EXPECT_NE(truncated(std::string(15972, 'a'), 4096, 8192, std::string(), tool),
            std::string(15972, 'a'));
  // A prompt that fits is left as it is, with no text of its own.
  EXPECT_FALSE(truncate_prompt_to_context_window(fits, std::nullopt, std::nullopt, 4096, 8192));
}

TEST(PromptTruncation, CutPoints) {
  const std::tuple<std::string, std::uint64_t, std::string> cases[] = {
      // window 1300, max 1000: 200 tokens, 800 bytes kept at most.
      {std::string(500, 'x') + "\n" + std::string(799, 'y'), 1000, std::string(799, 'y')},
      {std::string(500, 'x') + "abcdef  " + std::string(796, 'z'), 1000, std::string(796, 'z')},
      {std::string(1000, 'q'), 1000, std::string(800, 'q')},
      {"anything", 1300, ""},
  };
  for (const auto& [prompt, max_tokens, kept] : cases) {
    EXPECT_EQ(truncated(prompt, max_tokens, 1300), std::string(kTruncationMarker) + kept);
  }
  EXPECT_EQ(truncated("", 1300, 1300), "");
}

TEST(PromptTruncation, NeverStartsInsideACharacter) {
  std::string prompt;
  for (int i = 0; i < 1000; ++i) prompt += "\xE2\x82\xAC";  // 3000 bytes, estimated 750 tokens
  // 200 tokens leave 800 bytes: the cut at byte 2200 falls inside a character and moves on.
  const std::string cut = truncated(prompt, 1000, 1300);
  ASSERT_TRUE(cut.starts_with(kTruncationMarker));
  const std::string kept = cut.substr(kTruncationMarker.size());
  EXPECT_EQ(kept.size(), 798u);
  EXPECT_EQ(kept, prompt.substr(prompt.size() - 798));
  EXPECT_EQ(estimate_tokens_of_bytes(prompt.size()), 750u);
  EXPECT_EQ(estimate_tokens_of_bytes(0), 1u);
}

// The system text gives way before the prompt: cut at its last line (else word) boundary within
// the room the whole prompt leaves, or dropped; the prompt then fits and is never cut.
TEST(SystemFit, GivesWayBeforeThePrompt) {
  const std::string prompt(400, 'p');  // 100 tokens: window 1300, max 1000 leave 100, 400 bytes
  struct Case {
    std::optional<std::string> system, kept;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {std::string(403, 's'), std::string(403, 's')},  // 100 tokens: fits as it is
      {std::string(300, 'a') + "\n" + std::string(200, 'b'), std::string(300, 'a')},
      {std::string(300, 'a') + "\n \n" + std::string(200, 'b'), std::string(300, 'a')},
      {"one two " + std::string(500, 'c'), "one two"},
      {std::string(398, 'd') + "\xE2\x82\xAC" + std::string(50, 'e'), std::string(398, 'd')},
      {std::string(500, 'f'), std::string(400, 'f')},  // no boundary: cut at the byte budget
      {"\n" + std::string(500, 'g'), std::nullopt},    // nothing but white space before the cut
  };
  for (const Case& c : cases) {
    std::optional<std::string> system = c.system;
    fit_system_to_context_window(system, prompt, std::nullopt, 1000, 1300);
    EXPECT_EQ(system, c.kept) << c.system.value_or("(none)").substr(0, 20);
    EXPECT_EQ(truncated(prompt, 1000, 1300, system), prompt);
  }
  // No room at all (the answer's reserve takes the window): the system text goes, and only then
  // is the prompt cut.
  std::optional<std::string> system = "context";
  fit_system_to_context_window(system, prompt, std::nullopt, 1300, 1300);
  EXPECT_EQ(system, std::nullopt);
  EXPECT_EQ(system_room_tokens(prompt, std::nullopt, 1300, 1300), 0u);
  EXPECT_EQ(system_room_tokens(prompt, std::nullopt, 1000, 1300), 100u);
  // The tools count against the room as they do against the prompt.
  const std::vector<json::Value> tool = {json::Value{{"name", "f"}}};
  EXPECT_EQ(system_room_tokens(prompt, tool, 1000, 1300), 97u);
}

}  // namespace
}  // namespace kel::inference::remote
