// Fuzz target of encoding: any bytes are a text for the real Qwen3 tokenizer (the file named by
// KEL_FUZZ_QWEN3_TOKENIZER, loaded once per process), encoded and decoded as
// tokenizer_round_trip.h describes. Nothing may crash, abort or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tokenizer_round_trip.h"

using kel::inference::Tokenizer;

namespace {

const Tokenizer* qwen3 = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* path = std::getenv("KEL_FUZZ_QWEN3_TOKENIZER");
  auto loaded = Tokenizer::from_file(path != nullptr ? path : "");
  if (!loaded) {
    std::fprintf(stderr,
                 "tokenizer_text_fuzz: KEL_FUZZ_QWEN3_TOKENIZER must name the Qwen3 "
                 "tokenizer.json (%s)\n",
                 loaded.error().c_str());
    std::exit(1);
  }
  qwen3 = loaded->release();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kel::fuzz::encode_and_decode(*qwen3, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
