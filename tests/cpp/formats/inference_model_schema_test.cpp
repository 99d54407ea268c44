/*
 * Pins the JSON form of a model record and of its source, in both directions. A table row pairs an
 * input with the exact compact record or error text that from_text has to give, and expect_cases
 * compares the two. schema() splices members into a fixed record to build inputs and written()
 * builds the matching output, so a row shows little beyond what differs. Errors carry a column, so
 * changing the length of the fixed text ahead of a fault shifts the expected numbers. The last
 * test leaves the tables and checks the indented list form by writing, reading and writing again.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/model_schema.h"
#include "inference_read_cases.h"

namespace kel::formats::testing {
namespace {

// The seven required members, with `members` in place of the capabilities
// and context length.
std::string schema(std::string_view source, std::string_view extra = "",
                   std::string_view members = R"("capabilities":[],"context_length":8,)") {
  // This head is 49 characters and the default members are 37, so `extra` starts at column 87. For
  // "version":null, the key and colon fill columns 87 to 96 and null ends at 100, the column its
  // error names.
  std::string s = R"({"id":"m","name":"M","provider":"p","family":"f",)";
  s += members;
  // Each insert has to bring its own trailing comma or be empty, because the source key follows
  // with no separator.
  s += extra;
  s += R"("source":)";
  s += source;
  s += "}";
  return s;
}

// Leaves out hf_weight_file, which written() expects back as null. Its 28 characters make
// schema(kMlx) 124 long, which is why the stray x in the trailing-characters row is reported at
// column 126.
constexpr std::string_view kMlx = R"({"type":"mlx","hf_repo":"r"})";

// Builds the whole "ok" answer in the order the writer uses. version, tags and supported_params
// are fixed as empty, so it suits only rows whose input leaves those at their defaults. `members`
// has to run from capabilities through cost and end in a comma.
std::string written(
    std::string_view members,
    std::string_view source = R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})") {
  std::string s = R"(ok {"id":"m","name":"M","provider":"p","family":"f","version":"",)";
  s += members;
  s += R"("source":)";
  s += source;
  s += R"(,"tags":[],"supported_params":[]})";
  return s;
}

// What the default arguments of schema() turn into. An absent param_count comes back as an empty
// string and an absent quantization as null, while absent performance and cost come back as full
// objects with null members, not as null themselves.
constexpr std::string_view kDefaultMembers =
    R"("capabilities":[],"context_length":8,"param_count":"","quantization":null,)"
    R"("performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},)"
    R"("cost":{"input_per_mtok":null,"output_per_mtok":null,"size_mb":null,"ram_mb":null},)";

TEST(ModelSchemaJson, RequiredMembersAloneWriteBackAllFourteenKeys) {
  // The input names seven keys; the other seven written here (version, param_count, quantization,
  // performance, cost, tags and supported_params) come from defaults.
  EXPECT_EQ(from_text<ModelSchema>(schema(kMlx)), written(kDefaultMembers));
  // "available" is no member: skipped on reading, never written.
  EXPECT_EQ(from_text<ModelSchema>(schema(kMlx, R"("available":true,)")), written(kDefaultMembers));
  // The written text has no place for this field, so the parsed record is inspected directly: true
  // in the input must still leave it false.
  auto read = parse_model_schema_json(schema(kMlx, R"("available":true,)"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->available);
}

// A record can also be given as an array, filled in member order, where members with defaults may
// be missing until a required one is reached. The length in the error is the index of that member:
// seven values leave indexes 7 to 10 to defaults and stop at source, index 11; four values let
// version default at index 4 and stop at capabilities, index 5. Too many values fail differently:
// performance has three members, so the 4 in [1,2,3,4] counts as trailing characters at column
// 108.
TEST(ModelSchemaJson, MemberKindsAndTheirMessages) {
  // A fault in a key or value is reported where that token ends: the second id fails at column 14,
  // before its value is read. A missing member is known only when the object closes, so its column
  // is the closing brace. If several are missing, the first in member order is named, as with id
  // in the row that also lacks source.
  const Case cases[] = {
      {schema(kMlx, R"("quantization":null,)"), written(kDefaultMembers)},
      {schema(kMlx, R"("version":null,)"),
       "error invalid type: null, expected a string at line 1 column 100"},
      {schema(kMlx, R"("param_count":null,)"),
       "error invalid type: null, expected a string at line 1 column 104"},
      {schema(kMlx, R"("performance":null,)"),
       "error invalid type: null, expected struct PerformanceEnvelope at line 1 column 104"},
      {R"({"name":"M","provider":"p","family":"f","capabilities":[],"context_length":8})",
       "error missing field `id` at line 1 column 77"},
      {R"({"id":"m","name":"M","provider":"p","family":"f","context_length":8,"source":{"type":"mlx","hf_repo":"r"}})",
       "error missing field `capabilities` at line 1 column 106"},
      {R"({"ID":"m"})", "error missing field `id` at line 1 column 10"},
      {R"({"id":"m","id":"m"})", "error duplicate field `id` at line 1 column 14"},
      {schema(kMlx, "", R"("capabilities":["chat"],"context_length":8,)"),
       "error unknown variant `chat`, expected one of `generate`, `embed`, `rerank`, `classify`, "
       "`code`, "
       "`reasoning`, `summarize`, `tool_use`, `multi_tool_call`, `vision`, `video_understanding`, "
       "`audio_understanding`, `grounding`, `speech_to_text`, `text_to_speech`, "
       "`image_generation`, "
       "`video_generation` at line 1 column 71"},
      {schema(kMlx, "", R"("capabilities":[{"vision":null},"code"],"context_length":8,)"),
       written(
           R"("capabilities":["vision","code"],"context_length":8,"param_count":"","quantization":null,)"
           R"("performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},)"
           R"("cost":{"input_per_mtok":null,"output_per_mtok":null,"size_mb":null,"ram_mb":null},)")},
      {schema(kMlx, "", R"("capabilities":[{"vision":true}],"context_length":8,)"),
       "error invalid type: boolean `true`, expected unit at line 1 column 79"},
      {schema(kMlx, "", R"("capabilities":[3],"context_length":8,)"),
       "error expected value at line 1 column 66"},
      {schema(kMlx, "", R"("capabilities":[],"context_length":32768.0,)"),
       "error invalid type: floating point `32768.0`, expected usize at line 1 column 91"},
      {schema(kMlx, "", R"("capabilities":[],"context_length":-1,)"),
       "error invalid value: integer `-1`, expected usize at line 1 column 86"},
      {schema(kMlx, R"("cost":{"input_per_mtok":3},)"),
       written(
           R"("capabilities":[],"context_length":8,"param_count":"","quantization":null,)"
           R"("performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},)"
           R"("cost":{"input_per_mtok":3.0,"output_per_mtok":null,"size_mb":null,"ram_mb":null},)")},
      {schema(kMlx, R"("cost":{"size_mb":1.5},)"),
       "error invalid type: floating point `1.5`, expected u64 at line 1 column 107"},
      {schema(kMlx, R"("cost":[1.0],)"),
       written(
           R"("capabilities":[],"context_length":8,"param_count":"","quantization":null,)"
           R"("performance":{"latency_p50_ms":null,"latency_p99_ms":null,"tokens_per_second":null},)"
           R"("cost":{"input_per_mtok":1.0,"output_per_mtok":null,"size_mb":null,"ram_mb":null},)")},
      {schema(kMlx, R"("cost":null,)"),
       "error invalid type: null, expected struct CostModel at line 1 column 97"},
      {schema(kMlx, R"("performance":[1,2,3,4],)"),
       "error trailing characters at line 1 column 108"},
      {schema(kMlx, R"("tags":[],"tags":[],)"),
       "error duplicate field `tags` at line 1 column 102"},
      {schema(R"({"hf_repo":"r"})"), "error missing field `type` at line 1 column 110"},
      {R"(["m","M","p","f","",[],8])",
       "error invalid length 11, expected struct ModelSchema with 14 elements at line 1 column 25"},
      {R"(["m","M","p","f"])",
       "error invalid length 5, expected struct ModelSchema with 14 elements at line 1 column 17"},
      {schema(kMlx) + " x", "error trailing characters at line 1 column 126"},
  };
  // Comparing the rewritten record, and not just success, also shows how values are normalised: an
  // input_per_mtok of 3 comes back as 3.0, and {"vision":null} as the plain name "vision".
  expect_cases(from_text<ModelSchema>, cases);
}

// The type tag need not come first in an object: other members are held until the variant is
// known. In an array the tag is the first element and is not counted, so ["ollama"] has length 0
// and ["ollama","m","h","x"] has length 3 against two members.
TEST(ModelSourceJson, VariantsFormsAndDefaults) {
  // The columns tell when a fault is found. The tag is judged at once, so gguf fails at column 14,
  // where its string ends, and a second type key at column 22. A repeated hf_repo is noticed only
  // when the held members are read, after the object has closed, hence column 42, the final brace.
  // Members foreign to the variant, such as endpoint on a local source, are dropped without an
  // error.
  const Case cases[] = {
      {R"({"hf_repo":"r","type":"mlx"})",
       R"(ok {"type":"mlx","hf_repo":"r","hf_weight_file":null})"},
      {R"(["local","r","f","t"])",
       R"(ok {"type":"local","hf_repo":"r","hf_filename":"f","tokenizer_repo":"t"})"},
      {R"({"type":"local","hf_repo":"r","hf_filename":"f","tokenizer_repo":"t","endpoint":"e"})",
       R"(ok {"type":"local","hf_repo":"r","hf_filename":"f","tokenizer_repo":"t"})"},
      {R"({"type":"ollama","model_tag":"m"})",
       R"(ok {"type":"ollama","model_tag":"m","host":"http://localhost:11434"})"},
      {R"(["ollama","m"])",
       R"(ok {"type":"ollama","model_tag":"m","host":"http://localhost:11434"})"},
      {R"(["ollama"])",
       "error invalid length 0, expected struct variant ModelSource::Ollama with 2 elements at "
       "line 1 column 10"},
      {R"(["ollama","m","h","x"])",
       "error invalid length 3, expected 2 elements in sequence at line 1 column 22"},
      {R"(["mlx"])",
       "error invalid length 0, expected struct variant ModelSource::Mlx with 2 elements at line 1 "
       "column 7"},
      {"[]", "error missing field `type` at line 1 column 2"},
      {"{}", "error missing field `type` at line 1 column 2"},
      {R"({"type":"gguf"})",
       "error unknown variant `gguf`, expected one of `local`, `remote_api`, `ollama`, `mlx`, "
       "`vllm_mlx`, "
       "`proprietary` at line 1 column 14"},
      {R"({"type":1})",
       "error invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"local","type":"mlx"})", "error duplicate field `type` at line 1 column 22"},
      {R"({"type":"mlx","hf_repo":"a","hf_repo":"b"})",
       "error duplicate field `hf_repo` at line 1 column 42"},
      {R"("local")",
       "error invalid type: string \"local\", expected internally tagged enum ModelSource at line "
       "1 column 7"},
      {R"({"type":"vllm_mlx","endpoint":"e"})",
       "error missing field `model_name` at line 1 column 34"},
  };
  expect_cases(from_text<ModelSource>, cases);
}

TEST(ModelSourceJson, RemoteApiMembersAndProtocol) {
  // Both heads stop after the comma behind api_key_env, so a row supplies the remaining members
  // and the closing brace. The input head is 54 characters; "protocol":5} adds 13, giving column
  // 67.
  const std::string head = R"({"type":"remote_api","endpoint":"e","api_key_env":"K",)";
  const std::string ok_head = R"(ok {"type":"remote_api","endpoint":"e","api_key_env":"K",)";
  // A protocol is a name or a map with exactly one key and a unit value. In held content {} passes
  // for a unit just as null does, but 1 does not. The three-element array reports length 4 because
  // api_key_envs and api_version take defaults at indexes 2 and 3, leaving the required protocol
  // at index 4 unfilled.
  const Case cases[] = {
      {head + R"("protocol":"google"})",
       ok_head + R"("api_key_envs":[],"api_version":null,"protocol":"google"})"},
      {head + R"("api_version":null,"protocol":{"google":null}})",
       ok_head + R"("api_key_envs":[],"api_version":null,"protocol":"google"})"},
      {head + R"("protocol":{"google":{}}})",
       ok_head + R"("api_key_envs":[],"api_version":null,"protocol":"google"})"},
      {head + R"("protocol":{"google":1}})",
       "error invalid type: integer `1`, expected unit at line 1 column 78"},
      {head + R"("protocol":{}})",
       "error invalid value: map, expected map with a single key at line 1 column 68"},
      {head + R"("protocol":{"google":null,"anthropic":null}})",
       "error invalid value: map, expected map with a single key at line 1 column 98"},
      {head + R"("protocol":5})",
       "error invalid type: integer `5`, expected string or map at line 1 column 67"},
      // An enumeration inside held content is a name, never a position.
      {head + R"("protocol":1})",
       "error invalid type: integer `1`, expected string or map at line 1 column 67"},
      {head + R"("api_key_envs":null,"protocol":"google"})",
       "error invalid type: null, expected a sequence at line 1 column 94"},
      {R"(["remote_api","e","K"])",
       "error invalid length 4, expected struct variant ModelSource::RemoteApi with 5 elements at "
       "line 1 column 22"},
      {R"(["remote_api","e","K",["K2"],"v","anthropic"])",
       R"(ok {"type":"remote_api","endpoint":"e","api_key_env":"K","api_key_envs":["K2"],"api_version":"v","protocol":"anthropic"})"},
  };
  expect_cases(from_text<ModelSource>, cases);
}

// The auth object is tagged too, but sits inside content that is already held. There an integer
// tag is a variant index: 1 selects api_key_env and 3 is out of range, whereas an integer as the
// tag of the source itself is refused.
TEST(ModelSourceJson, ProprietaryAuthAndProtocol) {
  // With the default protocol, 59 characters precede auth and 15 follow it. The 24-character auth
  // with type 3 therefore fails at 59 + 24 + 15 = 98, the end of the source.
  auto source = [](std::string_view auth, std::string_view protocol = "{}") {
    return std::string(R"({"type":"proprietary","provider":"x","endpoint":"e","auth":)") +
           std::string(auth) + R"(,"protocol":)" + std::string(protocol) + "}";
  };
  const std::string ok_head = R"(ok {"type":"proprietary","provider":"x","endpoint":"e","auth":)";
  // Expected for {} and [] alike, as all four protocol members have defaults. The last brace
  // closes the whole source, so nothing may be appended.
  const std::string default_protocol =
      R"("protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{}}})";
  // The comma joins this to the protocol part of the output. Rows that reuse it as input cut the
  // comma off with substr, because source() adds its own.
  const std::string api_key = R"({"type":"api_key_env","env_var":"E"},)";
  // A protocol array fills from the front: ["/c","text/plain"] leaves streaming and extra_headers
  // at their defaults, while a fifth element is an error. A repeated key inside extra_headers is
  // no error, unlike a repeated member: the later "b" replaces "a".
  const Case cases[] = {
      {source(R"({"type":"api_key_env","env_var":"E"})"), ok_head + api_key + default_protocol},
      {source(R"(["api_key_env","E"])"), ok_head + api_key + default_protocol},
      {source(R"({"env_var":"E","type":"api_key_env","authority":"a"})"),
       ok_head + api_key + default_protocol},
      {source(R"({"type":1,"env_var":"E"})"), ok_head + api_key + default_protocol},
      {source(R"({"type":3,"env_var":"E"})"),
       "error invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 98"},
      {source(R"({"type":"API_KEY_ENV","env_var":"E"})"),
       "error unknown variant `API_KEY_ENV`, expected one of `o_auth2_pkce`, `api_key_env`, "
       "`bearer_token_env` "
       "at line 1 column 110"},
      {source(R"({"type":"bearer_token_env"})"),
       "error missing field `env_var` at line 1 column 101"},
      {source(R"(["bearer_token_env"])"),
       "error invalid length 0, expected struct variant ProprietaryAuth::BearerTokenEnv with 1 "
       "element at line 1 "
       "column 94"},
      {source(R"({"type":"o_auth2_pkce","authority":"a"})"),
       "error missing field `client_id` at line 1 column 113"},
      {source(R"({"type":"o_auth2_pkce","authority":"a","client_id":"c","scopes":[]})"),
       ok_head + R"({"type":"o_auth2_pkce","authority":"a","client_id":"c","scopes":[]},)" +
           default_protocol},
      {source(api_key.substr(0, api_key.size() - 1), "[]"), ok_head + api_key + default_protocol},
      {source(api_key.substr(0, api_key.size() - 1), R"(["/c","text/plain"])"),
       ok_head + api_key +
           R"("protocol":{"chat_path":"/c","content_type":"text/plain","streaming":false,"extra_headers":{}}})"},
      {source(api_key.substr(0, api_key.size() - 1), R"(["/c","t",true,{},5])"),
       "error invalid length 5, expected 4 elements in sequence at line 1 column 128"},
      {source(api_key.substr(0, api_key.size() - 1), R"({"streaming":null})"),
       "error invalid type: null, expected a boolean at line 1 column 126"},
      {source(api_key.substr(0, api_key.size() - 1), R"({"extra_headers":{"h":1}})"),
       "error invalid type: integer `1`, expected a string at line 1 column 133"},
      {source(api_key.substr(0, api_key.size() - 1), R"({"extra_headers":{"h":"a","h":"b"}})"),
       ok_head + api_key +
           R"("protocol":{"chat_path":"/chat","content_type":"application/json","streaming":false,"extra_headers":{"h":"b"}}})"},
      {R"({"type":"proprietary","endpoint":"e"})",
       "error missing field `provider` at line 1 column 37"},
  };
  expect_cases(from_text<ModelSource>, cases);
}

TEST(ModelSchemaListJson, PrettyFileFormReadsBack) {
  EXPECT_EQ(write_model_schema_list_json({}), "[]");
  auto one = parse_model_schema_list_json(
      "[" + schema(kMlx, R"("tags":["a"],"performance":{"tokens_per_second":2},)") + "]");
  ASSERT_TRUE(one) << one.error().display();
  const std::string text = write_model_schema_list_json(*one);
  // These 21 characters fix the layout: two spaces of indent per level, one space after the colon,
  // and id as the first member.
  EXPECT_EQ(text.substr(0, 21), "[\n  {\n    \"id\": \"m\",\n");
  EXPECT_NE(text.find("\n    \"supported_params\": []\n  }\n]"), std::string::npos) << text;
  // The input gave the integer 2. The line break straight after 2.0 also shows that
  // tokens_per_second closes its object.
  EXPECT_NE(text.find("\"tokens_per_second\": 2.0\n"), std::string::npos) << text;
  auto again = parse_model_schema_list_json(text);
  ASSERT_TRUE(again) << again.error().display();
  // Comparing text with text shows that reading the list and writing it again changes nothing.
  EXPECT_EQ(write_model_schema_list_json(*again), text);
}

}  // namespace
}  // namespace kel::formats::testing
