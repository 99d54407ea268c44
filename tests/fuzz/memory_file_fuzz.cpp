// Fuzz target of the memory file reader: any text is read as a memory file and loaded into a
// fresh memory engine, and a context is built from what it holds. Nothing may crash, abort or
// hang; a file that loads saves a text that loads back and saves the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "memgine/memory_file.h"

using namespace kel::memgine;

namespace {

// The memory file text of a fresh engine loaded with `text`, or none when it does not read.
std::optional<std::string> load_and_save(std::string_view text) {
  auto entries = parse_memory_entries(text);
  if (!entries) return std::nullopt;
  Memgine memgine = memgine_new();
  (void)load_memory_entries(memgine, *entries);
  (void)memgine.build_context_default("fix the parser and find the skill");
  return memory_file_text(memgine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto saved = load_and_save(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!saved) return 0;
  auto again = load_and_save(*saved);
  if (!again || *again != *saved) __builtin_trap();
  return 0;
}
