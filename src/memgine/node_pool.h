// NodePool and PoolAllocator: the memory of the small nodes of the memory
// engine's tables (id and key indexes, id counts), which a large memory
// holds hundreds of thousands of. Nodes are carved from blocks that grow
// with the table up to 2 MiB; blocks of 2 MiB are offered to the kernel for
// transparent huge pages (through SlotAllocator), so that filling a large
// table takes one page fault per 2 MiB instead of one per 4 KiB and no
// allocator header per node. A freed node is reused by the next node of the
// same size; the blocks are given back when the pool goes away.
//
// Each table made with a default-constructed allocator gets a pool of its
// own; a copied table gets a fresh one. A table moved from shares its pool
// with the table it moved into (as allocators must), so it is reused only
// under the same lock. Requests larger than kLargestNode bytes (bucket
// arrays) and over-aligned ones go to SlotAllocator. Not synchronised: a
// pool serves the tables of one owner, under that owner's lock.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memgine/slot_allocator.h"

namespace kel::memgine {

class NodePool {
 public:
  static constexpr std::size_t kGrain = 8;
  static constexpr std::size_t kLargestNode = 256;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool();

  // `bytes` in 1..kLargestNode, aligned to kGrain.
  void* allocate(std::size_t bytes);
  void deallocate(void* node, std::size_t bytes);

 private:
  struct Block {
    char* data;
    std::size_t size;
  };
  struct FreeNode {
    FreeNode* next;
  };
  static std::size_t size_class(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain; }
  void add_block();

  std::array<FreeNode*, kLargestNode / kGrain + 1> free_{};
  std::vector<Block> blocks_;
  char* next_ = nullptr;
  char* end_ = nullptr;
};

template <class T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  PoolAllocator() : pool_(std::make_shared<NodePool>()) {}
  PoolAllocator(const PoolAllocator&) = default;  // no move: a moved-from table keeps a pool
  PoolAllocator& operator=(const PoolAllocator&) = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>& other) : pool_(other.pool_) {}  // NOLINT: rebinding

  PoolAllocator select_on_container_copy_construction() const { return PoolAllocator(); }

  T* allocate(std::size_t n) {
    if (!pooled(n)) return SlotAllocator<T>().allocate(n);
    return static_cast<T*>(pool_->allocate(n * sizeof(T)));
  }
  void deallocate(T* node, std::size_t n) {
    if (!pooled(n)) return SlotAllocator<T>().deallocate(node, n);
    pool_->deallocate(node, n * sizeof(T));
  }

 private:
  template <class U>
  friend class PoolAllocator;
  template <class A, class B>
  friend bool operator==(const PoolAllocator<A>& a, const PoolAllocator<B>& b);
  static bool pooled(std::size_t n) {
    return alignof(T) <= NodePool::kGrain && n <= NodePool::kLargestNode / sizeof(T);
  }
  std::shared_ptr<NodePool> pool_;
};

// Equal when one can free what the other allocated: when they share the pool.
template <class A, class B>
bool operator==(const PoolAllocator<A>& a, const PoolAllocator<B>& b) {
  return a.pool_ == b.pool_;
}

// The engine's tables whose nodes come from a pool.
template <class Key, class Value>
using PooledHashMap = std::unordered_map<Key, Value, std::hash<Key>, std::equal_to<Key>,
                                         PoolAllocator<std::pair<const Key, Value>>>;
template <class Key, class Value>
using PooledMap = std::map<Key, Value, std::less<Key>, PoolAllocator<std::pair<const Key, Value>>>;

}  // namespace kel::memgine
