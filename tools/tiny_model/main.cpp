// tiny_model: writes a tiny Qwen3-shaped model into a directory, for tests, examples and
// benchmarks that need a local model without downloading one.
//
//   tiny_model dense DIR [--favour C] [--positions N]
//                                       model.gguf (with its output head) and tokenizer.json
//   tiny_model embedding DIR [--positions N]
//                                       the same without the output head, as embedding models
//                                       have
//
// The weights are seeded, so every run writes the same files; they are random, so a generation
// is noise text: what the model shows is the road, never the answer. With --favour, every greedy
// step of a dense model picks the byte token of the ASCII character C, so a greedy answer is a
// run of C (for tests that need a known answer). With --positions, the file holds N positions
// instead of 512 (up to 32768, the window of local models), for tests that need a long
// generation or a long prompt. DIR is created when missing. Exit status 0 on success, 1 with the
// reason on stderr, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace {

// Long enough for a chat-templated prompt of a few sentences and a short answer.
constexpr uint32_t kContextLength = 512;
constexpr uint32_t kMostPositions = 32768;
// Strong enough that the favoured token wins every step over the random weights.
constexpr float kFavour = 40.0f;

struct Options {
  bool embedding = false;
  std::filesystem::path dir;
  std::optional<unsigned char> favoured;
  uint32_t positions = kContextLength;
};

int write_model(const Options& o) {
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", o.dir.c_str(), ec.message().c_str());
    return 1;
  }
  kel::fixtures::TinyQwen3Spec spec;
  spec.context_length = o.positions;
  spec.output_weight = !o.embedding;
  spec.keep_reference = false;
  if (o.favoured) {
    spec.favoured_token = *o.favoured;  // the tiny vocabulary's ids 0-255 are the bytes
    spec.favour = kFavour;
  }
  auto written = kel::fixtures::write_tiny_qwen3(spec, (o.dir / "model.gguf").string());
  if (!written) {
    std::fprintf(stderr, "cannot write model.gguf: %s\n", written.error().c_str());
    return 1;
  }
  std::ofstream tokenizer(o.dir / "tokenizer.json", std::ios::binary | std::ios::trunc);
  tokenizer << kel::fixtures::tiny_tokenizer_json();
  tokenizer.close();
  if (!tokenizer) {
    std::fprintf(stderr, "cannot write tokenizer.json in %s\n", o.dir.c_str());
    return 1;
  }
  return 0;
}

// The options after DIR, in any order; false for anything else.
bool read_options(int argc, char** argv, Options& o) {
  for (int i = 3; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view name = argv[i], value = argv[i + 1];
    if (name == "--favour" && !o.embedding && value.size() == 1 &&
        static_cast<unsigned char>(value[0]) < 0x80) {
      o.favoured = static_cast<unsigned char>(value[0]);
    } else if (name == "--positions") {
      const unsigned long n = std::strtoul(argv[i + 1], nullptr, 10);
      if (n == 0 || n > kMostPositions) return false;
      o.positions = static_cast<uint32_t>(n);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view kind = argc >= 3 ? argv[1] : "";
  Options o;
  o.embedding = kind == "embedding";
  if (argc >= 3) o.dir = argv[2];
  const bool valid = (kind == "dense" || kind == "embedding") && read_options(argc, argv, o);
  if (!valid) {
    std::fprintf(stderr,
                 "usage: tiny_model dense DIR [--favour C] [--positions N] | "
                 "tiny_model embedding DIR [--positions N]\n");
    return 2;
  }
  return write_model(o);
}
