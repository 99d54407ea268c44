// The embedding queue: nodes are queued when added (only while a handle is
// set) and embedded later, all in one request. A failed request puts exactly
// the pending nodes back at the end of the queue, in order, and warns; nodes
// that already have a vector or were removed are dropped from the run.
#include <string>

#include "core/trace.h"
#include "memgine/memgine.h"

namespace kel::memgine {

async::Task<std::size_t> Memgine::embed_pending() {
  std::vector<NodeIndex> taken = std::move(embed_queue);
  embed_queue.clear();
  if (taken.empty() || !inference) co_return 0;

  std::vector<NodeIndex> pending;
  formats::EmbedRequest request;
  for (NodeIndex i : taken) {
    const MemoryNode* n = graph.node(i);
    if (!n || embeddings.contains(i)) continue;
    pending.push_back(i);
    request.texts.push_back(n->key + ": " + n->content);
  }
  if (pending.empty()) co_return 0;

  std::shared_ptr<InferenceHandle> handle = inference;
  auto vectors = co_await handle->embed(std::move(request));
  if (!vectors) {
    embed_queue.insert(embed_queue.end(), pending.begin(), pending.end());
    core::trace_event(core::TraceLevel::warn, "kel_memgine::engine",
                      "embed_pending failed, nodes re-queued",
                      {{"error", vectors.error().display()}, {"nodes_requeued", pending.size()}});
    co_return 0;
  }
  std::size_t stored = std::min(pending.size(), vectors->size());
  for (std::size_t k = 0; k < stored; ++k) embeddings[pending[k]] = std::move((*vectors)[k]);
  co_return stored;
}

}  // namespace kel::memgine
