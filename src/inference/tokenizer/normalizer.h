// Normalizers of tokenizer.json: NFC, NFD, NFKC, NFKD (ICU), Lowercase, and Sequence of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/result.h"

namespace kel::inference {

class Normalizer {
 public:
  enum class Step { Nfc, Nfd, Nfkc, Nfkd, Lowercase };
  // A null value gives the identity.
  static Result<Normalizer> from_json(const json::Value& value);
  bool empty() const { return steps_.empty(); }
  std::string apply(std::string_view text) const;

 private:
  std::vector<Step> steps_;
};

}  // namespace kel::inference
