// Seeded byte mutations of the Qwen3 tokenizer.json: every mutant either fails to load with an
// error text or loads, encodes and decodes, never crashing, aborting or hanging. The ctest suite
// also runs this program under AddressSanitizer with allocations over 1 GiB refused, so a
// mutant that would make the loader allocate out of proportion to the file fails the test.
//
// The file mutated is the real one cut down to the tokens of ids below 2,048 (with the merges
// among them, and the added tokens renumbered after them): every section and option of the real
// file stays, and a load takes milliseconds, so hundreds of mutants stay fast.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "inference/tokenizer/tokenizer.h"

namespace kel::inference {
namespace {

constexpr uint64_t kKeptIds = 2048;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The Qwen3 file with only the first kKeptIds tokens.
std::string reduced_qwen3_tokenizer() {
  auto root = json::parse_value(read_whole(KEL_QWEN3_TOKENIZER_JSON));
  if (!root) return "";
  json::Value& model = (*root)["model"];
  json::Value vocab = json::Value::object();
  for (const auto& [token, id] : model["vocab"].items()) {
    if (id.get<uint64_t>() < kKeptIds) vocab[token] = id;
  }
  json::Value merges = json::Value::array();
  for (const auto& m : model["merges"]) {
    const std::string left = m.is_array() ? m[0].get<std::string>() : "";
    const std::string right = m.is_array() ? m[1].get<std::string>() : "";
    if (vocab.contains(left) && vocab.contains(right) && vocab.contains(left + right))
      merges.push_back(m);
  }
  model["vocab"] = std::move(vocab);
  model["merges"] = std::move(merges);
  uint64_t next = kKeptIds;
  for (auto& token : (*root)["added_tokens"]) token["id"] = next++;
  return json::to_compact(*root);
}

void mutate(std::string& text, std::mt19937_64& rng) {
  static constexpr char kStructural[] = "\"{}[],:0-9e.\\ ";
  const int changes = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < changes; ++i) {
    const size_t at = rng() % text.size();
    switch (rng() % 4) {
      case 0:
        text[at] = static_cast<char>(rng());
        break;
      case 1:
        text[at] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 2:
        text[at] = kStructural[rng() % (sizeof kStructural - 1)];
        break;
      case 3:
        text.erase(at, 1 + rng() % 8);
        if (text.empty()) text.push_back('{');
        break;
    }
  }
}

TEST(TokenizerMutants, LoadOrFailCleanly) {
  const std::string original = reduced_qwen3_tokenizer();
  ASSERT_FALSE(original.empty());
  const std::vector<std::string> samples = {"Hello, world!", "def f(x):\n    return x * 2\n",
                                            "Grüße 你好 🙂",
                                            "<|im_start|>user\nhi<|im_end|>"};
  auto base = Tokenizer::from_json_text(original);
  ASSERT_TRUE(base.ok()) << base.error();
  EXPECT_FALSE((*base)->encode(samples[0], false)->empty());

  std::mt19937_64 rng(31);
  int loaded = 0;
  for (int round = 0; round < 600; ++round) {
    std::string mutant = original;
    mutate(mutant, rng);
    auto tokenizer = Tokenizer::from_json_text(mutant);
    if (!tokenizer) {
      EXPECT_FALSE(tokenizer.error().empty()) << "round " << round;
      continue;
    }
    ++loaded;
    for (const std::string& text : samples) {
      auto ids = (*tokenizer)->encode(text, true);
      ASSERT_TRUE(ids.ok()) << "round " << round;
      EXPECT_TRUE((*tokenizer)->decode(*ids, false).ok()) << "round " << round;
    }
  }
  RecordProperty("still_loading", loaded);
}

}  // namespace
}  // namespace kel::inference
