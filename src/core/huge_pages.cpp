/*
 * Shrinks a buffer inward to whole huge pages and passes that range to madvise.
 */
#include "core/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace kel::core {

void advise_huge_pages(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // A buffer spanning 1 to 5 MiB yields 2 to 4 MiB.
  const std::uintptr_t from = (begin + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t to = (begin + size) & ~(kHugePageSize - 1);
  if (data && to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace kel::core
