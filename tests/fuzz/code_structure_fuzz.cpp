// Fuzz target of code-structure extraction: the first byte picks the language (modulo the 24),
// the rest is its source text. Extraction yields a structure whose every span lies inside the
// text, never a crash, an abort or a hang.
//
// The tree-sitter runtime is not instrumented, so its allocations go straight to the C library:
// the sanitizer's bookkeeping of them (most of the time of a parse) could find nothing in it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ast/parse_code_structure.h"

using namespace kel::ast;

namespace {

void check_span(const SourceSpan& span, std::size_t size) {
  if (span.start_byte > span.end_byte || span.end_byte > size) __builtin_trap();
}

void check_symbols(const std::vector<CodeSymbol>& symbols, std::size_t size) {
  for (const auto& symbol : symbols) {
    check_span(symbol.span, size);
    check_symbols(symbol.children, size);
  }
}

}  // namespace

// glibc's own entry points, which the sanitizer does not intercept.
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ts_set_allocator(__libc_malloc, __libc_calloc, __libc_realloc, __libc_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto language = static_cast<CodeLanguage>(data[0] % kCodeLanguageCount);
  const std::string_view source(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto structure = parse_code_structure(source, language);
  if (!structure) return 0;
  if (structure->language != language) __builtin_trap();
  check_symbols(structure->symbols, source.size());
  for (const auto& import : structure->imports) check_span(import.span, source.size());
  return 0;
}
