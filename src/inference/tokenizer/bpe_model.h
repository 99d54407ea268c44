// The BPE model of tokenizer.json: vocabulary, ranked merges, and the merge loop over one
// pre-tokenized word. Byte-level models start from the byte alphabet (byte_level.h); others
// from the word's characters, with the unknown token or byte fallback for characters outside
// the vocabulary. Words are cached (bounded, guarded by a lock: encoding is thread-safe).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value_fwd.h"
#include "core/result.h"

namespace kel::inference {

class BpeModel {
 public:
  // Every vocabulary id must be below `id_limit` (see token_id_limit).
  static Result<std::unique_ptr<BpeModel>> from_json(const json::Value& model, bool byte_level,
                                                     uint32_t id_limit);

  // Appends the ids of one word.
  void tokenize(std::string_view word, std::vector<uint32_t>& out) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(uint32_t id) const;
  size_t vocab_size() const { return id_to_token_.size(); }

 private:
  struct Merge {
    uint32_t rank;
    uint32_t id;
  };
  void merge_word(std::vector<uint32_t>& symbols) const;
  void initial_symbols(std::string_view word, std::vector<uint32_t>& symbols) const;

  std::unordered_map<std::string, uint32_t> vocab_;
  std::vector<std::string> id_to_token_;        // empty strings for ids without a token
  std::unordered_map<uint64_t, Merge> merges_;  // (left id << 32 | right id) -> rank, merged id
  std::array<uint32_t, 256> byte_ids_{};        // byte-level: id of each byte's symbol
  bool byte_level_ = false;
  bool ignore_merges_ = false;
  bool byte_fallback_ = false;
  std::optional<uint32_t> unk_id_;
  bool fuse_unk_ = false;

  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<uint32_t>> cache_;
};

}  // namespace kel::inference
