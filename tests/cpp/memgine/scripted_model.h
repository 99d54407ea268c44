// A scripted model for the memory engine's tests: canned replies and induced
// errors in order, vectors by text, short vector lists, and every request
// recorded as it arrived.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "memgine/inference_handle.h"

namespace kel::memgine::testing {

class ScriptedModel final : public InferenceHandle {
 public:
  struct Reply {
    bool fails = false;
    std::string text;  // the reply, or the error's text
  };

  std::deque<Reply> replies;  // taken front first; none left answers an error
  std::map<std::string, std::vector<float>> vectors;  // by "key: content"
  std::vector<float> default_vector{0.0f};            // for the other texts
  bool embedding_fails = false;
  std::size_t vectors_at_most = std::numeric_limits<std::size_t>::max();

  std::vector<formats::GenerateRequest> generations;
  std::vector<formats::EmbedRequest> embeddings;

  void reply(std::string text) { replies.push_back({false, std::move(text)}); }
  void fail(std::string error) { replies.push_back({true, std::move(error)}); }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& g : generations) out.push_back(g.prompt);
    return out;
  }

  async::Task<Result<Embeddings, inference::InferenceError>> embed(
      formats::EmbedRequest request) override {
    embeddings.push_back(request);
    if (embedding_fails) co_return Err(inference::InferenceError::inference("embedder offline"));
    Embeddings out;
    for (const std::string& text : request.texts) {
      if (out.size() == vectors_at_most) break;
      auto found = vectors.find(text);
      out.push_back(found == vectors.end() ? default_vector : found->second);
    }
    co_return out;
  }

  async::Task<Result<std::string, inference::InferenceError>> generate_text(
      formats::GenerateRequest request) override {
    generations.push_back(std::move(request));
    if (replies.empty()) co_return Err(inference::InferenceError::inference("no reply scripted"));
    Reply next = std::move(replies.front());
    replies.pop_front();
    if (next.fails) co_return Err(inference::InferenceError::inference(std::move(next.text)));
    co_return std::move(next.text);
  }
};

template <class T>
T run(async::Task<T> task) {
  auto outcome = async::block_on(std::move(task));
  if (!outcome.ok()) throw std::runtime_error(outcome.error());
  return std::move(outcome).value();
}

}  // namespace kel::memgine::testing
