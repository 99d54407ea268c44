// Fuzz target of the tokenizer.json loader and of encoding. The input is a tokenizer file, then
// optionally a NUL byte and a text. A file that loads must encode and decode that text (or a
// fixed sample); every input is also encoded with the real Qwen3 tokenizer. Nothing may crash,
// abort, hang or take memory out of proportion to the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "inference/tokenizer/tokenizer.h"

using kel::inference::Tokenizer;

namespace {

const Tokenizer* qwen3 = nullptr;

void encode_and_decode(const Tokenizer& tokenizer, std::string_view text) {
  for (bool special : {false, true}) {
    auto ids = tokenizer.encode(text, special);
    if (!ids) continue;
    (void)tokenizer.decode(*ids, special);
    kel::inference::StreamDecoder stream(tokenizer, special);
    for (std::uint32_t id : *ids) (void)stream.push(id);
    (void)stream.finish();
  }
  (void)tokenizer.decode(std::vector<std::uint32_t>{0, 1, 0xFFFFFFFFu}, false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* path = std::getenv("KEL_FUZZ_QWEN3_TOKENIZER")) {
    auto loaded = Tokenizer::from_file(path);
    if (loaded) qwen3 = loaded->release();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos
                                    ? std::string_view("Hello, world! 123 <|x|>")
                                    : input.substr(nul + 1);
  if (auto tokenizer = Tokenizer::from_json_text(file)) encode_and_decode(**tokenizer, text);
  if (qwen3) encode_and_decode(*qwen3, input);
  return 0;
}
