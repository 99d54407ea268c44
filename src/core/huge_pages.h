// Transparent huge pages for large buffers that are about to be filled: filling
// fresh memory 4 KiB page by page costs more than copying into it, while one
// fault per 2 MiB page is cheap.
//
// Guarantees:
// - `advise_huge_pages` only advises the kernel about the whole 2 MiB pages
//   inside [data, data + size); it never changes contents, and a kernel that
//   declines (or a range holding no whole huge page) changes nothing.
#pragma once

#include <cstddef>

namespace kel::core {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

void advise_huge_pages(void* data, std::size_t size);

}  // namespace kel::core
