// local_generate <model.gguf> <tokenizer.json> <prompt file> <n>: prints, as a JSON array, the
// ids of n tokens generated greedily (temperature 0) from the raw prompt (no chat template),
// so that the forward pass can be compared with other implementations on the same file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/json/writer.h"
#include "inference/backend/dense_model.h"
#include "inference/backend/gguf_file.h"
#include "inference/tasks/generate.h"
#include "inference/tokenizer/tokenizer.h"

int main(int argc, char** argv) {
  using namespace kel::inference;
  if (argc != 5) {
    std::fprintf(stderr, "usage: local_generate <model.gguf> <tokenizer.json> <prompt file> <n>\n");
    return 2;
  }
  auto file = GgufFile::load(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return 1;
  }
  auto model = DenseQwen3::load(**file);
  if (!model) {
    std::fprintf(stderr, "load weights: %s\n", model.error().c_str());
    return 1;
  }
  file->reset();
  auto tokenizer = Tokenizer::from_file(argv[2]);
  if (!tokenizer) {
    std::fprintf(stderr, "load tokenizer: %s\n", tokenizer.error().c_str());
    return 1;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::string prompt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long n = std::strtol(argv[4], nullptr, 10);
  auto ids = (*tokenizer)->encode(prompt, true);
  if (!ids) {
    std::fprintf(stderr, "tokenization error: %s\n", ids.error().c_str());
    return 1;
  }
  std::vector<uint32_t> generated;
  std::vector<uint32_t> input = *ids;
  uint64_t position = 0;
  GenerateParams greedy;
  greedy.temperature = 0.0;
  for (long i = 0; i < n && !input.empty(); ++i) {
    auto logits = (*model)->forward(input, position);
    if (!logits) {
      std::fprintf(stderr, "forward: %s\n", logits.error().c_str());
      return 1;
    }
    position += input.size();
    auto next = sample_next_token(*logits, greedy);
    if (!next) {
      std::fprintf(stderr, "%s\n", next.error().display().c_str());
      return 1;
    }
    generated.push_back(next.value());
    input = {next.value()};
  }
  std::printf("%s\n", kel::json::to_compact(kel::json::Value(generated)).c_str());
  return 0;
}
