// tiny_model: writes a tiny Qwen3-shaped model into a directory, for tests, examples and
// benchmarks that need a local model without downloading one.
//
//   tiny_model dense DIR       model.gguf (with its output head) and tokenizer.json
//   tiny_model embedding DIR   the same without the output head, as embedding models have
//
// The weights are seeded, so every run writes the same files; they are random, so a generation
// is noise text: what the model shows is the road, never the answer. DIR is created when
// missing. Exit status 0 on success, 1 with the reason on stderr, 2 for a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "tiny_qwen3.h"
#include "tiny_tokenizer.h"

namespace {

// Long enough for a chat-templated prompt of a few sentences and a short answer.
constexpr uint32_t kContextLength = 512;

int write_model(bool embedding, const std::filesystem::path& dir) {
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
  const std::string_view kind = argc == 3 ? argv[1] : "";
  if (kind != "dense" && kind != "embedding") {
    std::fprintf(stderr, "usage: tiny_model dense|embedding DIR\n");
    return 2;
  }
  return write_model(kind == "embedding", argv[2]);
}
