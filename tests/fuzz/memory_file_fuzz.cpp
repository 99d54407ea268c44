// Fuzz target of the memory file reader: any text is read as a memory file and loaded into a
// fresh memory engine, and a context is built from what it holds. Nothing may crash, abort or
// hang; a file that loads saves a text that, from its second saving on, loads back and saves the
// same text again. (The first saving may still change: an entry that reads as a fact but bears
// the name of a restored skill's trigger entry is saved, and the next load skips it as that
// trigger.)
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
  (void)memgine.build_context("fix the parser and find the skill", std::nullopt, ContextMode::Full);
  return memory_file_text(memgine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto saved = load_and_save(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!saved) return 0;
  auto normal = load_and_save(*saved);
  if (!normal) __builtin_trap();
  auto again = load_and_save(*normal);
  if (!again || *again != *normal) __builtin_trap();
  return 0;
}
