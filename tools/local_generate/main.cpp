// local_generate <model dir> <prompt file> <n>: loads the model directory ("model.gguf" and
// "tokenizer.json", dense or mixture-of-experts) as the runtime does and prints, as a JSON
// array, the ids of n tokens generated greedily (temperature 0) from the raw prompt (no chat
// template), so that the forward pass can be compared with other implementations on the same
// file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "core/json/writer.h"
#include "inference/backend/local_model.h"
#include "inference/local_steps/generate.h"

int main(int argc, char** argv) {
  using namespace kel::inference;
  if (argc != 4) {
    std::fprintf(stderr, "usage: local_generate <model dir> <prompt file> <n>\n");
    return 2;
  }
  auto model = load_local_model(argv[1], ComputeDevice::cpu());
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().display().c_str());
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::string prompt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long n = std::strtol(argv[3], nullptr, 10);
  auto ids = local_model_encode(**model, prompt);
  if (!ids) {
    std::fprintf(stderr, "%s\n", ids.error().display().c_str());
    return 1;
  }
  std::vector<uint32_t> generated;
  std::vector<uint32_t> input = *ids;
  uint64_t position = 0;
  GenerateParams greedy;
  greedy.temperature = 0.0;
  for (long i = 0; i < n && !input.empty(); ++i) {
    auto logits = local_model_forward(**model, input, position);
    if (!logits) {
      std::fprintf(stderr, "%s\n", logits.error().display().c_str());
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
