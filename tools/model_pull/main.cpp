// model_pull <name or id>: downloads a model of HOME's registry from the
// Hugging Face Hub (KEL_HF_ENDPOINT, if set) and prints the path of its
// files, or the error text (exit status 1).
#include <cstdio>

#include "core/async/async.h"
#include "inference/registry/model_pull.h"
#include "inference/registry/model_registry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: model_pull <name or id>\n");
    return 2;
  }
  using namespace kel;
  const auto registry = inference::load_unified_registry(inference::default_models_dir());
  auto pulled = async::block_on(inference::pull_model(registry, argv[1]));
  if (!pulled) {
    std::fprintf(stderr, "%s\n", pulled.error().c_str());
    return 1;
  }
  if (!*pulled) {
    std::fprintf(stderr, "%s\n", pulled->error().display().c_str());
    return 1;
  }
  std::printf("%s\n", (*pulled)->string().c_str());
  return 0;
}
