// Fuzz target of the tokenizer.json loader: the input is a tokenizer file, then optionally a NUL
// byte and a text. A file that loads must encode and decode that text (or a fixed sample; see
// tokenizer_round_trip.h). Nothing may crash, abort, hang or take memory out of proportion to
// the input. (Texts run through a real tokenizer in tokenizer_text_fuzz.cpp.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer_round_trip.h"

using kel::inference::Tokenizer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view file = input.substr(0, nul);
  const std::string_view text = nul == std::string_view::npos
                                    ? std::string_view("Hello, world! 123 <|x|>")
                                    : input.substr(nul + 1);
  if (auto tokenizer = Tokenizer::from_json_text(file))
    kel::fuzz::encode_and_decode(**tokenizer, text);
  return 0;
}
