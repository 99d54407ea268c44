/*
 * Checks how request parameters become typed requests. from_value parses the text into a JSON
 * value and reads the request from that, so the messages carry no line or column, and members are
 * visited in sorted key order instead of the order sent. Successful cases compare the request as
 * written back, which exposes the defaults that were filled in. The tests move from the generate
 * request to its params and on to the other request types, which differ in what an array may leave
 * out.
 */
#include <gtest/gtest.h>

#include <string>

#include "formats/inference_request.h"
#include "inference_read_cases.h"

namespace kel::formats::testing {
namespace {

// Expected whenever params is absent, {} or [], which all mean the same. The comparison is on
// text, so the members have to stay in the order they are written.
constexpr std::string_view kDefaultParams =
    R"({"temperature":0.7,"top_p":0.9,"top_k":0,"max_tokens":4096,"stop":[],"budget_tokens":0,)"
    R"("workload":"interactive","tool_choice":null,"thinking":"auto"})";

// Assembles the full answer from three parts, so a row replaces just the part it is about. The
// parts carry no trailing comma; the separators are added here.
std::string generate_ok(
    std::string_view prompt_and_model, std::string_view params = kDefaultParams,
    std::string_view rest =
        R"("context":null,"tools":null,"images":null,"messages":null,"cache_control":false)") {
  return "ok {" + std::string(prompt_and_model) + R"(,"params":)" + std::string(params) + "," +
         std::string(rest) + "}";
}

// By name, model may be left out, but an array has to fill its position: ["hi"] fails with length
// 1, while ["hi",null] takes defaults for the other six members. An array longer than eight fails
// as well, and the length reported is then that of the whole array, 9 in this table.
TEST(GenerateRequestJson, DefaultsFormsAndFirstFailureInKeyOrder) {
  const std::string hi = R"("prompt":"hi","model":null)";
  // {"model":5,"cache_control":null} has two bad values and no prompt. cache_control sorts before
  // model, so its error is returned, and a missing prompt is noticed only after the members
  // present have been read. Unknown keys are skipped and case matters: a temperature placed beside
  // prompt leaves params at 0.7, and Prompt does not count as prompt. Elements of tools are kept
  // as sent, and messages keeps null and [] apart.
  const Case cases[] = {
      {R"({"prompt":"hi"})", generate_ok(hi)},
      {R"({"prompt":"hi","params":{}})", generate_ok(hi)},
      {R"({"prompt":"hi","params":[]})", generate_ok(hi)},
      {R"({"prompt":"hi","temperature":0.2})", generate_ok(hi)},
      {R"({"prompt":"hi","extra":[{"a":[1]}]})", generate_ok(hi)},
      {R"({"prompt":"hi","params":[0.2]})",
       generate_ok(
           hi,
           R"({"temperature":0.2,"top_p":0.9,"top_k":0,"max_tokens":4096,"stop":[],"budget_tokens":0,)"
           R"("workload":"interactive","tool_choice":null,"thinking":"auto"})")},
      {R"({"prompt":"hi","params":null})",
       "error invalid type: null, expected struct GenerateParams"},
      {R"({"prompt":"hi","params":{"top_k":-1}})",
       "error invalid value: integer `-1`, expected usize"},
      {R"({"prompt":"hi","tools":[1,"x",{}]})",
       generate_ok(
           hi, kDefaultParams,
           R"("context":null,"tools":[1,"x",{}],"images":null,"messages":null,"cache_control":false)")},
      {"{}", "error missing field `prompt`"},
      {R"({"Prompt":"hi","model":"m"})", "error missing field `prompt`"},
      {R"({"prompt":"hi","messages":null})", generate_ok(hi)},
      {R"({"prompt":"hi","messages":[]})",
       generate_ok(
           hi, kDefaultParams,
           R"("context":null,"tools":null,"images":null,"messages":[],"cache_control":false)")},
      {R"("hi")", "error invalid type: string \"hi\", expected struct GenerateRequest"},
      {R"({"model":5})", "error invalid type: integer `5`, expected a string"},
      {R"({"model":5,"cache_control":null})", "error invalid type: null, expected a boolean"},
      {R"(["hi"])", "error invalid length 1, expected struct GenerateRequest with 8 elements"},
      {R"(["hi",null])", generate_ok(hi)},
      {R"(["hi",null,{},null,null,null,null,false,1])",
       "error invalid length 9, expected fewer elements in array"},
      {"7", "error invalid type: integer `7`, expected struct GenerateRequest"},
  };
  expect_cases(from_value<GenerateRequest>, cases);
}

// Number types are strict in one direction: the integer 1 is accepted for temperature and written
// as 1.0, but 100.0 is refused for max_tokens although it is whole.
TEST(GenerateParamsJson, MemberTypesAndEnumerations) {
  // An enumeration is read from its exact name or from a one-key map holding null, so "off" and
  // {"off":null} mean the same and the plain name is written. null does not ask for the default:
  // temperature and thinking refuse it, so a caller has to leave the key out.
  const Case cases[] = {
      {R"({"max_tokens":1.5})", "error invalid type: floating point `1.5`, expected usize"},
      {R"({"temperature":true})", "error invalid type: boolean `true`, expected f64"},
      {R"({"temperature":null})", "error invalid type: null, expected f64"},
      {R"({"stop":"hello"})", "error invalid type: string \"hello\", expected a sequence"},
      {R"({"stop":["a",1]})", "error invalid type: integer `1`, expected a string"},
      {R"({"max_tokens":100.0})", "error invalid type: floating point `100.0`, expected usize"},
      {R"({"tool_choice":{}})", "error invalid type: map, expected a string"},
      {R"({"thinking":{"on":1}})", "error invalid type: integer `1`, expected unit"},
      {R"({"thinking":{}})", "error invalid value: map, expected map with a single key"},
      {R"({"thinking":{"on":null,"off":null}})",
       "error invalid value: map, expected map with a single key"},
      {R"({"thinking":{"maybe":null}})",
       "error unknown variant `maybe`, expected one of `auto`, `on`, `off`"},
      {R"({"thinking":"On"})", "error unknown variant `On`, expected one of `auto`, `on`, `off`"},
      {R"({"thinking":null})", "error invalid type: null, expected string or map"},
      {R"({"workload":"fast"})",
       "error unknown variant `fast`, expected one of `interactive`, `batch`, `background`"},
      {R"({"temperature":1,"thinking":{"off":null},"workload":{"batch":null},"tool_choice":"auto","stop":["x"]})",
       R"(ok {"temperature":1.0,"top_p":0.9,"top_k":0,"max_tokens":4096,"stop":["x"],"budget_tokens":0,)"
       R"("workload":"batch","tool_choice":"auto","thinking":"off"})"},
  };
  expect_cases(from_value<GenerateParams>, cases);
  // The map form also works when the enumeration is the entire value and not a member.
  EXPECT_EQ(from_value<ThinkingMode>(R"({"on":null})"), R"(ok "on")");
  EXPECT_EQ(from_value<VideoMode>(R"("image")"),
            "error unknown variant `image`, expected one of `t2v`, `i2v`, `audio_video`, `extend`, "
            "`retake`");
}

TEST(OtherRequestsJson, RequiredPositionsDefaultsAndAliases) {
  // One element is enough here, the other three members taking defaults, whereas ClassifyRequest
  // below needs its model position filled, with null if there is no model.
  EXPECT_EQ(from_value<EmbedRequest>(R"([["hello"]])"),
            R"(ok {"texts":["hello"],"model":null,"instruction":null,"is_query":false})");
  // The outer brackets are the record itself, so "hello" lands in texts, which has to be a list.
  EXPECT_EQ(from_value<EmbedRequest>(R"(["hello"])"),
            "error invalid type: string \"hello\", expected a sequence");
  EXPECT_EQ(from_value<EmbedRequest>(R"({"texts":["a",1]})"),
            "error invalid type: integer `1`, expected a string");
  EXPECT_EQ(from_value<EmbedRequest>(R"({"texts":[],"is_query":null})"),
            "error invalid type: null, expected a boolean");
  EXPECT_EQ(from_value<ClassifyRequest>(R"(["t",["x","y"]])"),
            "error invalid length 2, expected struct ClassifyRequest with 3 elements");
  EXPECT_EQ(from_value<ClassifyRequest>(R"(["t",["x","y"],null])"),
            R"(ok {"text":"t","labels":["x","y"],"model":null})");
  EXPECT_EQ(from_value<ClassifyRequest>("{}"), "error missing field `text`");
  EXPECT_EQ(from_value<ClassifyRequest>(R"({"text":"t"})"), "error missing field `labels`");
  // Model with a capital is an unknown key and is skipped, leaving model null.
  EXPECT_EQ(
      from_value<TranscribeRequest>(R"({"audio_path":"a.wav","Model":"x"})"),
      R"(ok {"audio_path":"a.wav","model":null,"language":null,"prompt":null,"timestamps":false})");

  const std::string synth_tail = R"("strict_capabilities":false})";
  // ref_audio, ref_text and instruct are second names for reference_audio_path, reference_text and
  // voice_instruction; output uses the long names. Sending both names is a duplicate member even
  // if one is null or both hold the same text, so neither value silently wins.
  const Case synth[] = {
      {R"({"text":"hello","ref_audio":"audio.wav"})",
       R"(ok {"text":"hello","model":null,"voice":null,"language":null,"speed":null,"output_path":null,"format":"wav",)"
       R"("reference_audio_path":"audio.wav","reference_text":null,"voice_instruction":null,)" +
           synth_tail},
      {R"({"text":"hello","ref_audio":null,"reference_audio_path":"audio.wav"})",
       "error duplicate field `reference_audio_path`"},
      {R"({"text":"hello","instruct":"calm","voice_instruction":"calm"})",
       "error duplicate field `voice_instruction`"},
      {R"({"text":"hello","ref_text":"a","reference_text":"b"})",
       "error duplicate field `reference_text`"},
      {R"({"text":"hello","format":null})", "error invalid type: null, expected a string"},
      {R"({"text":"hello","speed":2})",
       R"(ok {"text":"hello","model":null,"voice":null,"language":null,"speed":2.0,"output_path":null,"format":"wav",)"
       R"("reference_audio_path":null,"reference_text":null,"voice_instruction":null,)" +
           synth_tail},
      {R"({"Text":"hello"})", "error missing field `text`"},
      {R"({"text":"hello","speed":"fast"})", "error invalid type: string \"fast\", expected f32"},
  };
  expect_cases(from_value<SynthesizeRequest>, synth);

  // 4294967296 is 2^32, one more than u32 holds, and is refused instead of wrapping to 0. The seed
  // is 2^64 - 1 and has to come back digit for digit, which a detour through a double would spoil.
  const Case image[] = {
      {R"({"prompt":"p","width":4294967296})",
       "error invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt":"p","width":-1})", "error invalid value: integer `-1`, expected u32"},
      {R"({"prompt":"p","steps":30.0})", "error invalid type: floating point `30.0`, expected u32"},
      {R"({"prompt":"p","seed":18446744073709551615})",
       R"(ok {"prompt":"p","model":null,"negative_prompt":null,"width":null,"height":null,"steps":null,)"
       R"("guidance":null,"seed":18446744073709551615,"output_path":null,"format":"png"})"},
  };
  expect_cases(from_value<GenerateImageRequest>, image);

  // Only fragments are compared, so other members stay unpinned. The brace after "mode":null shows
  // that mode is written last, and written even when null.
  auto video = from_value<GenerateVideoRequest>(R"({"prompt":"p","mode":null})");
  EXPECT_NE(video.find(R"("format":"mp4")"), std::string::npos) << video;
  EXPECT_NE(video.find(R"("mode":null})"), std::string::npos) << video;
  EXPECT_NE(from_value<GenerateVideoRequest>(R"({"prompt":"p","mode":"audio_video"})")
                .find(R"("mode":"audio_video"})"),
            std::string::npos);
  // null in place of the whole request is a type error, not an empty request with a missing
  // prompt.
  EXPECT_EQ(from_value<GenerateVideoRequest>("null"),
            "error invalid type: null, expected struct GenerateVideoRequest");
}

}  // namespace
}  // namespace kel::formats::testing
