/*
 * Runs one text-to-speech job in a separate program and hands back the audio file it wrote. The
 * request is first turned into a flat argument list, in which the language, reference and
 * instruction options depend on the model family read from the repository id. The program is
 * pointed at a new work directory, which is searched after the run to find the result. A failure
 * at one step ends the job with that step's error.
 */
#include "inference/speech/local_synthesis.h"

#include <array>
#include <charconv>

#include "core/ascii.h"
#include "core/text_match.h"
#include "core/user_environment.h"

namespace kel::inference::speech {

namespace {

constexpr std::string_view kKokoroHint =
    ". Kokoro models may crash on GPU \xE2\x80\x94 try KEL_SPEECH_KOKORO_DEVICE=cpu or use the "
    "default Qwen3-TTS model";

bool is_kokoro(std::string_view model_repo) {
  return core::contains(core::ascii_lowered(model_repo), "kokoro");
}

bool is_qwen3_tts(std::string_view model_repo) {
  return core::contains(core::ascii_lowered(model_repo), "qwen3-tts");
}

// An absent value drops the option as well, so no option is left without its value; an empty
// string is still passed.
void add_pair(std::vector<std::string>& args, const char* option,
              const std::optional<std::string>& value) {
  if (!value) return;
  args.emplace_back(option);
  args.push_back(*value);
}

}  // namespace

// Names must match the whole lowered text: "FR" gives "f", but "fr-ca" is not in the table and
// gives "a", as does the default "en".
std::string kokoro_lang_code(const std::optional<std::string>& language) {
  const std::string lowered = core::ascii_lowered(language.value_or("en"));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kCodes = {{
      {"ja", "j"},
      {"japanese", "j"},
      {"zh", "z"},
      {"zh-cn", "z"},
      {"chinese", "z"},
      {"mandarin", "z"},
      {"es", "e"},
      {"spanish", "e"},
      {"fr", "f"},
      {"french", "f"},
      {"en-gb", "b"},
      {"british", "b"},
      {"british english", "b"},
  }};
  for (const auto& [name, code] : kCodes)
    if (lowered == name) return std::string(code);
  return "a";
}

std::string speed_text(float speed) {
  std::array<char, 64> buffer{};
  auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), speed, std::chars_format::fixed);
  if (error != std::errc()) return std::to_string(speed);
  // to_chars writes no terminating zero, so the length comes from `end`.
  return std::string(buffer.data(), end);
}

std::vector<std::string> synthesis_arguments(std::string_view model_repo,
                                             const std::filesystem::path& work_dir,
                                             const formats::SynthesizeRequest& request) {
  std::vector<std::string> args = {"--model",    std::string(model_repo), "--text",
                                   request.text, "--output_path",         work_dir.string()};
  add_pair(args, "--voice", request.voice);
  if (request.speed) add_pair(args, "--speed", speed_text(*request.speed));
  // Kokoro is given a code even when the request names no language; other models then get no
  // language option at all.
  if (is_kokoro(model_repo)) {
    add_pair(args, "--lang_code", kokoro_lang_code(request.language));
  } else if (request.language) {
    add_pair(args, "--lang_code", normalize_language_code(*request.language));
  }
  if (is_qwen3_tts(model_repo)) {
    add_pair(args, "--ref_audio", request.reference_audio_path);
    add_pair(args, "--ref_text", request.reference_text);
    add_pair(args, "--instruct", request.voice_instruction);
  }
  return args;
}

EnvironmentPairs kokoro_device_environment() {
  auto device = core::env_value("KEL_SPEECH_KOKORO_DEVICE");
  if (!device) device = core::env_value("KEL_SPEECH_MLX_DEVICE");
  // The second variable lets PyTorch run on the CPU what its Metal backend does not support.
  return {{"MLX_DEVICE", device.value_or("cpu")}, {"PYTORCH_ENABLE_MPS_FALLBACK", "1"}};
}

// The parameters are taken by value, so the coroutine frame owns them while the run is suspended.
async::Task<SpeechResult<SynthesizedAudio>> mlx_audio_synthesize(
    SpeechRuntime runtime, std::string model_repo, std::string model_label,
    formats::SynthesizeRequest request) {
  auto work_dir = temp_work_path("tts");
  if (!work_dir) co_return Err(std::move(work_dir.error()));
  auto args = synthesis_arguments(model_repo, *work_dir, request);
  const std::string subcommand = "tts.generate";
  const bool kokoro = is_kokoro(model_repo);
  // Only Kokoro runs get extra variables; the others inherit the environment unchanged.
  EnvironmentPairs environment = kokoro ? kokoro_device_environment() : EnvironmentPairs{};
  auto ran = co_await run_speech_subcommand_with_env(runtime, subcommand, std::move(args),
                                                     std::move(environment));
  if (!ran) co_return Err(std::move(ran.error()));
  auto found = find_first_file_in_dir(*work_dir);
  if (!found) co_return Err(std::move(found.error()));
  // The search itself succeeded here; an empty optional means the run reported no error yet left
  // no file, so its standard error goes into the message.
  if (!*found) {
    std::string text = "mlx-audio synthesis produced no audio file: " + ran->stderr_text;
    if (kokoro) text += kKokoroHint;
    co_return Err(InferenceError::inference(std::move(text)));
  }
  co_return SynthesizedAudio{std::move(**found), std::move(model_label)};
}

}  // namespace kel::inference::speech
