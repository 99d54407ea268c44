// What the tokenizer fuzz targets do with a loaded tokenizer and a text: encode it as the models
// encode a prompt (with the post-processor's special tokens), then decode the ids whole and
// token by token, keeping and skipping the special tokens, and check that the token-by-token
// text is the whole decoding. Ids the tokenizer does not know decode to nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "inference/tokenizer/tokenizer.h"

namespace kel::fuzz {

inline void encode_and_decode(const inference::Tokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode(text, true);
  if (!ids) return;
  for (bool skip_special : {false, true}) {
    auto whole = tokenizer.decode(*ids, skip_special);
    inference::StreamDecoder stream(tokenizer, skip_special);
    for (std::uint32_t id : *ids) (void)stream.push(id);
    (void)stream.finish();
    if (whole && stream.text() != *whole) __builtin_trap();
  }
  (void)tokenizer.decode(std::vector<std::uint32_t>{0, 1, 0xFFFFFFFFu}, false);
}

}  // namespace kel::fuzz
