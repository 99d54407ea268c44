// SlotAllocator: the allocator of the memory graph's slot arrays, which grow
// to tens of megabytes for a large memory. A block of 2 MiB or more is
// aligned to 2 MiB and offered to the kernel for transparent huge pages, so
// that filling it takes one page fault per 2 MiB instead of one per 4 KiB
// (page faults are most of the cost of loading a large memory). Smaller
// blocks, and kernels that decline, get ordinary pages; contents and
// behaviour are the same either way.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "core/huge_pages.h"

namespace kel::memgine {

template <class T>
class SlotAllocator {
 public:
  using value_type = T;

  SlotAllocator() = default;
  template <class U>
  SlotAllocator(const SlotAllocator<U>&) {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHugePage) return static_cast<T*>(::operator new(bytes));
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* block = std::aligned_alloc(kHugePage, rounded);
    if (!block) throw std::bad_alloc();
    core::advise_huge_pages(block, rounded);
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) {
    if (n * sizeof(T) < kHugePage) {
      ::operator delete(block);
    } else {
      std::free(block);
    }
  }

  friend bool operator==(const SlotAllocator&, const SlotAllocator&) { return true; }

 private:
  static constexpr std::size_t kHugePage = core::kHugePageSize;
};

}  // namespace kel::memgine
