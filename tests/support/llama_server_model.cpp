// llama_server_model <path> [context]: writes the tiny GGUF model that the llama-server test peer
// serves (tests/fixtures, tiny_llama_server_model) to <path>, for the Python tests' helper; with
// `context`, the model declares a training window of that many tokens (the server serves no more).
#include <cstdio>
#include <cstdlib>

#include "tiny_qwen3.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: llama_server_model <path> [context]\n");
    return 2;
  }
  kel::fixtures::TinyQwen3Spec spec = kel::fixtures::tiny_llama_server_model();
  if (argc == 3) spec.context_length = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  auto written = kel::fixtures::write_tiny_qwen3(spec, argv[1]);
  if (!written) {
    std::fprintf(stderr, "llama_server_model: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
