// Tokenizer: our loader of Hugging Face "tokenizer.json" files, the tokenizer the local models
// call on.
//
// Supported pieces, as the Qwen3 files use them and close relatives need: normalizers NFC,
// NFD, NFKC, NFKD, Lowercase and Sequence; pre-tokenizers Split (Oniguruma patterns or plain
// strings, every split behaviour), ByteLevel and Sequence; the BPE model (byte-level or not,
// merges in either file form, ignore_merges, unk token, byte fallback); added and special
// tokens with single_word, lstrip, rstrip and normalized; post-processors ByteLevel,
// TemplateProcessing and Sequence; the ByteLevel decoder (alone or in a Sequence), or none
// (tokens joined by spaces). Anything else fails the load with a message naming it, so a file
// is never half-understood.
//
// Encoding and decoding only read the tokenizer; any number of threads may call them at once
// (the word cache is guarded). Errors are texts; the models wrap them as tokenization errors.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kel::inference {

class Tokenizer {
 public:
  static Result<std::unique_ptr<Tokenizer>> from_file(const std::string& path);
  static Result<std::unique_ptr<Tokenizer>> from_json_text(std::string_view text);
  ~Tokenizer();

  // Encodes one sequence; with `add_special_tokens` the post-processor's template applies.
  Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;

  struct Tail {
    std::vector<uint32_t> ids;  // at most the `limit` asked for
    size_t total = 0;           // with `read_all`: the count of all the text's ids
    bool read_all = false;      // the whole text was encoded
  };
  // The last `limit` ids of `encode(text, add_special_tokens)`, encoding only as much of the
  // text's end as they need: a tail cut just after a line feed that precedes a character other
  // than white space, encoded alone, twice as long each time it gives too few ids, until it
  // covers the whole text. Cut there, the tail's ids are those of the whole text's end for the
  // split patterns of the byte-level tokenizers (GPT-2's, Qwen's); a tail with no such line
  // start in its first half (a text of one line, or whose only line breaks are near its end)
  // is cut at a character boundary, and a long word at the cut may then be split differently.
  // So the bytes encoded stay within a few times those the ids need, whatever the text's lines.
  // A text no longer than a few bytes per id wanted is encoded whole.
  Result<Tail> encode_tail(std::string_view text, bool add_special_tokens, size_t limit) const;
  // Decodes ids; with `skip_special_tokens` the tokens marked special contribute nothing. Ids
  // that the tokenizer does not know are skipped.
  Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  // The id of an exact token text: added tokens first, then the model's vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // The largest id plus one.
  size_t vocab_size() const;

  // True when decoding is the lossy UTF-8 reading of the concatenated `token_bytes` of the ids
  // (the byte-level decoder): then decoding can run token by token (see StreamDecoder).
  bool decodes_by_concatenation() const;
  // The bytes one token contributes to a decoding (empty for skipped or unknown ids).
  std::string token_bytes(uint32_t id, bool skip_special_tokens) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Token-by-token decoding that emits text only on UTF-8 boundaries: a character whose bytes
// are split across tokens is held back until it is complete. The concatenation of every
// `push` and the final `finish` equals `decode` of all ids. Each push costs the new token's
// bytes only (for byte-level tokenizers; others fall back to re-decoding).
class StreamDecoder {
 public:
  StreamDecoder(const Tokenizer& tokenizer, bool skip_special_tokens);
  // The text that became complete with this id.
  Result<std::string> push(uint32_t id);
  // The held-back rest (an incomplete sequence becomes U+FFFD).
  std::string finish();
  // Everything emitted so far.
  const std::string& text() const { return text_; }

 private:
  const Tokenizer& tokenizer_;
  bool skip_special_;
  std::string pending_;  // bytes of an unfinished character
  std::string text_;
  std::vector<uint32_t> ids_;  // only for tokenizers that do not decode by concatenation
};

}  // namespace kel::inference
