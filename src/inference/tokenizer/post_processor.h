// Post-processors of tokenizer.json, for a single sequence: ByteLevel (no change to the ids),
// TemplateProcessing (its "single" template: special tokens around the sequence) and Sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/result.h"

namespace kel::inference {

class PostProcessor {
 public:
  // A null value adds nothing.
  static Result<PostProcessor> from_json(const json::Value& value);
  std::vector<uint32_t> apply(std::vector<uint32_t> ids) const;

  // One piece of a template: the sequence itself, or fixed ids.
  struct Item {
    bool is_sequence = false;
    std::vector<uint32_t> ids;
  };

 private:
  std::vector<std::vector<Item>> templates_;  // applied in order
};

}  // namespace kel::inference
