// llama_server_model <path>: writes the tiny GGUF model that the llama-server test peer serves
// (tests/fixtures, tiny_llama_server_model) to <path>, for the Python tests' helper.
#include <cstdio>

#include "tiny_qwen3.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: llama_server_model <path>\n");
    return 2;
  }
  auto written = kel::fixtures::write_tiny_qwen3(kel::fixtures::tiny_llama_server_model(), argv[1]);
  if (!written) {
    std::fprintf(stderr, "llama_server_model: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}
