// Pre-tokenizers of tokenizer.json: Split (an Oniguruma pattern or a plain string, with the
// behaviours Removed, Isolated, MergedWithPrevious, MergedWithNext and Contiguous, and invert),
// ByteLevel (its optional prefix space and GPT-2 split pattern; the byte mapping itself is
// done by the BPE model) and Sequence.
//
// A compiled pattern is shared read-only; every search uses its own match region, so any
// number of threads can split at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/result.h"

namespace kel::inference {

class OnigPattern;

class PreTokenizer {
 public:
  // A null value gives no splitting.
  static Result<PreTokenizer> from_json(const json::Value& value);
  PreTokenizer();
  ~PreTokenizer();
  PreTokenizer(PreTokenizer&&) noexcept;
  PreTokenizer& operator=(PreTokenizer&&) noexcept;

  // Splits one normalised piece of text into words (byte ranges as strings).
  void split(std::string_view text, std::vector<std::string>& out) const;
  // True when a ByteLevel step is present: the model maps bytes to the byte-level alphabet.
  bool byte_level() const { return byte_level_; }

  struct Step;

 private:
  std::vector<Step> steps_;
  bool byte_level_ = false;
};

}  // namespace kel::inference
