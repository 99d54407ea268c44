/*
 * Serves each request from the free list of its size class or, when that is empty, by advancing a
 * pointer through the newest block. A freed node stores the list link in its own memory.
 */
#include "memgine/node_pool.h"

#include <algorithm>

namespace kel::memgine {

namespace {

// Blocks start small (a table of a few nodes costs one small block) and
// double up to one huge page.
constexpr std::size_t kFirstBlock = std::size_t{4} << 10;
constexpr std::size_t kLargestBlock = core::kHugePageSize;

}  // namespace

NodePool::~NodePool() {
  for (const Block& block : blocks_) SlotAllocator<char>().deallocate(block.data, block.size);
}

void NodePool::add_block() {
  const std::size_t size =
      blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
  // Growing the vector first means push_back cannot throw, so a block just obtained is not lost.
  blocks_.reserve(blocks_.size() + 1);
  char* data = SlotAllocator<char>().allocate(size);
  blocks_.push_back({data, size});
  next_ = data;
  end_ = data + size;
}

void* NodePool::allocate(std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(size_class(bytes), 1);
  if (FreeNode* node = free_[size]) {
    free_[size] = node->next;
    return node;
  }
  const std::size_t rounded = size * kGrain;
  // Both pointers start as null, so the first request also adds a block. The leftover tail of a
  // replaced block stays unused.
  if (static_cast<std::size_t>(end_ - next_) < rounded) add_block();
  void* node = next_;
  next_ += rounded;
  return node;
}

void NodePool::deallocate(void* node, std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(size_class(bytes), 1);
  free_[size] = new (node) FreeNode{free_[size]};
}

}  // namespace kel::memgine
