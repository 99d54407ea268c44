// tiny_model: writes a tiny Qwen3-shaped model into a directory, for tests, examples and
// benchmarks that need a local model without downloading one.
//
//   tiny_model dense DIR [--favour C]   model.gguf (with its output head) and tokenizer.json
//   tiny_model embedding DIR            the same without the output head, as embedding models
//                                       have
//
// The weights are seeded, so every run writes the same files; they are random, so a generation
// is noise text: what the model shows is the road, never the answer. With --favour, every greedy
// step of a dense model picks the byte token of the ASCII character C, so a greedy answer is a
// run of C (for tests that need a known answer). DIR is created when missing. Exit status 0 on
// success, 1 with the reason on stderr, 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace {

// Long enough for a chat-templated prompt of a few sentences and a short answer.
constexpr uint32_t kContextLength = 512;
// Strong enough that the favoured token wins every step over the random weights.
constexpr float kFavour = 40.0f;

int write_model(bool embedding, const std::filesystem::path& dir,
                std::optional<unsigned char> favoured) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  kel::fixtures::TinyQwen3Spec spec;
  spec.context_length = kContextLength;
  spec.output_weight = !embedding;
  spec.keep_reference = false;
  if (favoured) {
    spec.favoured_token = *favoured;  // the tiny vocabulary's ids 0-255 are the bytes
    spec.favour = kFavour;
  }
  auto written = kel::fixtures::write_tiny_qwen3(spec, (dir / "model.gguf").string());
  if (!written) {
    std::fprintf(stderr, "cannot write model.gguf: %s\n", written.error().c_str());
    return 1;
  }
  std::ofstream tokenizer(dir / "tokenizer.json", std::ios::binary | std::ios::trunc);
  tokenizer << kel::fixtures::tiny_tokenizer_json();
  tokenizer.close();
  if (!tokenizer) {
    std::fprintf(stderr, "cannot write tokenizer.json in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc >= 3 ? argv[1] : "";
  const bool favours = argc == 5 && kind == "dense" && std::string_view(argv[3]) == "--favour" &&
                       std::string_view(argv[4]).size() == 1 &&
                       static_cast<unsigned char>(argv[4][0]) < 0x80;
  if ((kind != "dense" && kind != "embedding") || (argc != 3 && !favours)) {
    std::fprintf(stderr, "usage: tiny_model dense DIR [--favour C] | tiny_model embedding DIR\n");
    return 2;
  }
  std::optional<unsigned char> favoured;
  if (favours) favoured = static_cast<unsigned char>(argv[4][0]);
  return write_model(kind == "embedding", argv[2], favoured);
}
