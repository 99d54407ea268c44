/*
 * Turns one word into vocabulary ids by starting from small symbols and joining neighbours in rank
 * order. from_json validates the parsed model and fills the lookup tables, which the const methods
 * then read without a lock. tokenize tries the cache first; on a miss initial_symbols builds the
 * starting ids and merge_word shrinks them in place. The cache is the one piece of state that
 * changes after loading, so it alone sits behind cache_mutex_.
 */
#include "inference/tokenizer/bpe_model.h"

#include <cstdio>
#include <mutex>
#include <queue>

#include "core/json/value.h"
#include "core/unicode.h"
#include "inference/tokenizer/byte_level.h"
#include "inference/tokenizer/json_fields.h"

namespace kel::inference {
namespace {

constexpr size_t kCacheCapacity = 100000;
constexpr size_t kCacheableLength = 256;  // longer words are not cached
// Marks a byte without a symbol. It cannot clash with a real id: ids must be below id_limit, which
// is itself at most UINT32_MAX.
constexpr uint32_t kNone = UINT32_MAX;

uint64_t pair_key(uint32_t a, uint32_t b) {
  // Widened first, since a 32-bit value cannot be shifted by 32. Order counts: (1, 2) gives
  // 4294967298, (2, 1) gives 8589934593.
  return (uint64_t{a} << 32) | b;
}

Result<std::pair<std::string, std::string>> merge_parts(const json::Value& m) {
  if (m.is_string()) {  // "left right"
    const std::string s = m.get<std::string>();
    // Searching from index 1 keeps the left part non-empty even if it begins with a space: " a b"
    // splits into " a" and "b".
    const size_t space = s.find(' ', 1);
    if (space == std::string::npos) return Err("merge without a space: " + s);
    return std::pair{s.substr(0, space), s.substr(space + 1)};
  }
  if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
    return std::pair{m[0].get<std::string>(), m[1].get<std::string>()};
  }
  return Err(std::string("merge is neither a string nor a pair of strings"));
}

}  // namespace

Result<std::unique_ptr<BpeModel>> BpeModel::from_json(const json::Value& model, bool byte_level,
                                                      uint32_t id_limit) {
  if (!model.is_object()) return Err(std::string("unsupported model ?"));
  auto type = string_member(model, "type", "BPE", "model");
  if (!type) return Err(type.error());
  if (*type != "BPE") return Err("unsupported model " + *type);
  if (!model.contains("vocab") || !model["vocab"].is_object())
    return Err(std::string("BPE model without a vocab"));
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    if (model.contains(key) && model[key].is_string() && !model[key].get<std::string>().empty()) {
      return Err(std::string("unsupported BPE option ") + key);
    }
  }
  if (model.contains("dropout") && !model["dropout"].is_null())
    return Err(std::string("unsupported BPE option dropout"));
  auto bpe = std::make_unique<BpeModel>();
  bpe->byte_level_ = byte_level;
  const std::pair<bool*, const char*> flags[] = {{&bpe->ignore_merges_, "ignore_merges"},
                                                 {&bpe->byte_fallback_, "byte_fallback"},
                                                 {&bpe->fuse_unk_, "fuse_unk"}};
  for (const auto& [flag, key] : flags) {
    auto value = bool_member(model, key, false, "BPE model");
    if (!value) return Err(value.error());
    *flag = *value;
  }
  for (const auto& [token, id] : model["vocab"].items()) {
    if (!id.is_number_unsigned()) return Err("vocab entry " + token + " has no valid id");
    // Must come before the resize below, because the id sets the table's length: a single id of
    // 4000000000 would ask for four billion strings.
    if (id.get<uint64_t>() >= id_limit)
      return Err(token_id_out_of_range("vocab entry " + token, id.get<uint64_t>(), id_limit));
    const uint32_t i = static_cast<uint32_t>(id.get<uint64_t>());
    bpe->vocab_[token] = i;
    if (i >= bpe->id_to_token_.size()) bpe->id_to_token_.resize(static_cast<size_t>(i) + 1);
    bpe->id_to_token_[i] = token;
  }
  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    auto it = bpe->vocab_.find(model["unk_token"].get<std::string>());
    if (it == bpe->vocab_.end())
      return Err("unk token " + model["unk_token"].get<std::string>() + " is not in the vocab");
    bpe->unk_id_ = it->second;
  }
  if (model.contains("merges")) {
    if (!model["merges"].is_array()) return Err(std::string("BPE merges are not a list"));
    uint32_t rank = 0;
    for (const auto& m : model["merges"]) {
      auto parts = merge_parts(m);
      if (!parts) return Err(parts.error());
      auto a = bpe->vocab_.find(parts->first), b = bpe->vocab_.find(parts->second);
      auto merged = bpe->vocab_.find(parts->first + parts->second);
      if (a == bpe->vocab_.end() || b == bpe->vocab_.end() || merged == bpe->vocab_.end()) {
        return Err("merge token out of vocabulary: " + parts->first + " " + parts->second);
      }
      // The rank advances even when the pair is already present, so a repeated merge keeps its
      // first, lower rank and later ranks still equal their list positions.
      bpe->merges_.try_emplace(pair_key(a->second, b->second), Merge{rank++, merged->second});
    }
  }
  if (byte_level) {
    const auto& alphabet = byte_to_unicode();
    for (int b = 0; b < 256; ++b) {
      auto it = bpe->vocab_.find(alphabet[b]);
      bpe->byte_ids_[b] = it == bpe->vocab_.end() ? kNone : it->second;
    }
  }
  return bpe;
}

void BpeModel::initial_symbols(std::string_view word, std::vector<uint32_t>& symbols) const {
  if (byte_level_) {
    for (unsigned char c : word) {
      // A byte without a symbol becomes the unknown token, or is dropped when the model has none.
      // fuse_unk_ plays no part on this path.
      if (byte_ids_[c] != kNone)
        symbols.push_back(byte_ids_[c]);
      else if (unk_id_)
        symbols.push_back(*unk_id_);
    }
    return;
  }
  bool last_unk = false;
  for (size_t i = 0; i < word.size();) {
    const size_t len = core::decode_utf8_at(word, i).length;
    std::string_view ch = word.substr(i, len);
    i += len;
    if (auto it = vocab_.find(std::string(ch)); it != vocab_.end()) {
      symbols.push_back(it->second);
      last_unk = false;
      continue;
    }
    if (byte_fallback_) {
      // Fallback is all or nothing: "é" needs both "<0xC3>" and "<0xA9>" in the vocabulary,
      // otherwise the ids collected so far are discarded and it counts as unknown.
      bool all = true;
      std::vector<uint32_t> bytes;
      for (unsigned char c : ch) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", c);
        auto it = vocab_.find(name);
        if (it == vocab_.end()) {
          all = false;
          break;
        }
        bytes.push_back(it->second);
      }
      if (all) {
        symbols.insert(symbols.end(), bytes.begin(), bytes.end());
        last_unk = false;
        continue;
      }
    }
    // With fuse_unk_ a run of unknown characters yields one id; a known or byte-spelled character
    // ends the run.
    if (unk_id_ && !(fuse_unk_ && last_unk)) symbols.push_back(*unk_id_);
    last_unk = true;
  }
}

// Merges the lowest-ranked adjacent pair (leftmost among equal ranks) until none is left:
// a priority queue over a linked list of symbols, as the Hugging Face implementation does.
void BpeModel::merge_word(std::vector<uint32_t>& symbols) const {
  const size_t n = symbols.size();
  if (n < 2) return;
  // Slots keep their index throughout; prev and next link the live ones, with -1 at the ends, so a
  // merge shifts nothing.
  std::vector<int32_t> prev(n), next(n);
  for (size_t i = 0; i < n; ++i) {
    prev[i] = static_cast<int32_t>(i) - 1;
    next[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
  }
  struct Candidate {
    uint32_t rank;
    int32_t pos;
    uint32_t left, right, merged;
    bool operator>(const Candidate& o) const {
      return rank != o.rank ? rank > o.rank : pos > o.pos;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int32_t i) {
    if (i < 0 || next[i] < 0) return;
    auto it = merges_.find(pair_key(symbols[i], symbols[next[i]]));
    if (it != merges_.end())
      queue.push({it->second.rank, i, symbols[i], symbols[next[i]], it->second.id});
  };
  for (size_t i = 0; i + 1 < n; ++i) consider(static_cast<int32_t>(i));
  std::vector<bool> removed(n, false);
  while (!queue.empty()) {
    Candidate c = queue.top();
    queue.pop();
    const int32_t i = c.pos;
    // Queued entries are not withdrawn when a merge changes their symbols, so stale ones are
    // skipped here. For a b c with ranks (b, c) = 0, (a, bc) = 1 and (a, b) = 2, b and c join
    // first, then a and bc; the leftover (a, b) fails because slot 0 now holds abc.
    if (removed[i] || next[i] < 0 || symbols[i] != c.left || symbols[next[i]] != c.right) continue;
    const int32_t j = next[i];
    symbols[i] = c.merged;
    removed[j] = true;
    next[i] = next[j];
    if (next[j] >= 0) prev[next[j]] = i;
    // Just the two pairs touching the new symbol can be new. They are queued after the relinking
    // because consider reads next.
    consider(prev[i]);
    consider(i);
  }
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!removed[i]) symbols[w++] = symbols[i];
  }
  symbols.resize(w);
}

void BpeModel::tokenize(std::string_view word, std::vector<uint32_t>& out) const {
  if (word.empty()) return;
  const bool cacheable = word.size() <= kCacheableLength;
  if (cacheable) {
    // Lookups may run side by side. The ids are copied out under the lock because another thread
    // may clear the cache once it is released.
    std::shared_lock lock(cache_mutex_);
    if (auto it = cache_.find(std::string(word)); it != cache_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      return;
    }
  }
  std::vector<uint32_t> symbols;
  // With ignore_merges_ a word that is itself a vocabulary entry is taken whole; any other word is
  // merged as usual. A byte-level vocabulary is spelled in the alphabet, so the bytes are
  // translated before the lookup.
  if (ignore_merges_) {
    std::string key;
    if (byte_level_) {
      for (unsigned char c : word) key += byte_to_unicode()[c];
    } else {
      key = std::string(word);
    }
    if (auto it = vocab_.find(key); it != vocab_.end()) symbols.push_back(it->second);
  }
  if (symbols.empty()) {
    initial_symbols(word, symbols);
    merge_word(symbols);
  }
  out.insert(out.end(), symbols.begin(), symbols.end());
  if (cacheable) {
    // No lock was held while merging, so two threads may have computed the same word; emplace
    // keeps the first of two equal results. A full cache is emptied whole.
    std::unique_lock lock(cache_mutex_);
    if (cache_.size() >= kCacheCapacity) cache_.clear();
    cache_.emplace(std::string(word), std::move(symbols));
  }
}

std::optional<uint32_t> BpeModel::token_to_id(std::string_view token) const {
  auto it = vocab_.find(std::string(token));
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const std::string* BpeModel::id_to_token(uint32_t id) const {
  // An empty string marks a gap in the ids and is reported like an id past the end. A returned
  // pointer lives as long as the model, whose table stays fixed after loading.
  if (id >= id_to_token_.size() || id_to_token_[id].empty()) return nullptr;
  return &id_to_token_[id];
}

}  // namespace kel::inference
