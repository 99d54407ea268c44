// The node helpers that the language extractors share: reading a node's text and position,
// looking children up by field or kind, the header of a declaration up to its body, and the
// documentation comments written directly before a declaration.
//
// Text that is not valid UTF-8 reads as "" everywhere. Nothing here fails or keeps state,
// apart from the per-thread nesting count of `NestingGuard`.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ast/code_structure.h"

namespace kel::ast {

// The symbols and imports that one extractor produced, in production order.
struct StructureLists {
  std::vector<CodeSymbol> symbols;
  std::vector<CodeImport> imports;
};

// The direct children of a node, named and anonymous, in document order, read once through a
// tree cursor. Stepping through them and looking at a child's neighbours costs O(1); the
// runtime's own index and sibling lookups rescan the parent on every call, which would make a
// walk over a long file quadratic.
class Children {
 public:
  explicit Children(TSNode parent);

  std::size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  TSNode operator[](std::size_t index) const { return nodes_[index]; }
  auto begin() const { return nodes_.begin(); }
  auto end() const { return nodes_.end(); }

 private:
  std::vector<TSNode> nodes_;
};

// Bounds the recursion of the walkers that descend into nested declarations and elements.
// Input nested deeper than `kMaxNesting` levels is not looked into below that depth, so that a
// hostile text cannot exhaust the stack of the thread that extracts it.
class NestingGuard {
 public:
  static constexpr int kMaxNesting = 256;
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool too_deep() const;
};

std::string_view node_kind(TSNode node);
bool has_kind(TSNode node, std::string_view kind);
bool has_kind_in(TSNode node, std::initializer_list<std::string_view> kinds);

std::optional<TSNode> child_by_field(TSNode node, std::string_view field);

// The children in two fields, found in one pass over the node's children (the first child of each).
struct FieldPair {
  std::optional<TSNode> first;
  std::optional<TSNode> second;
};
FieldPair children_in_fields(TSNode node, std::string_view first, std::string_view second);

// The source bytes from `start` to `end` as text; "" when not valid UTF-8.
std::string_view source_view(std::string_view source, std::uint32_t start, std::uint32_t end);

std::string node_text(TSNode node, std::string_view source);

// The same text as `node_text`, as a view into the source (valid while the source is).
std::string_view node_view(TSNode node, std::string_view source);
SourceSpan node_span(TSNode node);

// `node_text` of the child in `field`, when there is one.
std::optional<std::string> field_text(TSNode node, std::string_view field, std::string_view source);

// The text from the node's start to the start of `child`, trimmed at both ends.
std::string header_before(TSNode node, TSNode child, std::string_view source);

// The header of `node` up to its child in `field`, trimmed; the node's whole text, untrimmed,
// when it has no such child.
std::string text_before_field(TSNode node, std::string_view field, std::string_view source);

// The header up to `body` when there is one; otherwise the declaration's text without its
// trailing ";" characters, trimmed (an abstract method shows its whole head).
std::string header_or_statement(TSNode node, std::optional<TSNode> body, std::string_view source);

// The first line of the node's text, trimmed at both ends.
std::string first_line_of(TSNode node, std::string_view source);

// The documentation comments ("///", "/**" or "## " comments) directly before
// `siblings[index]`, passing over decorators and attributes, in source order joined by "\n".
std::optional<std::string> collect_doc_comment(const Children& siblings, std::size_t index,
                                               std::string_view source);

std::optional<TSNode> find_child_by_kind(TSNode node, std::string_view kind);

// The child at `index` among all children, named and anonymous.
std::optional<TSNode> child_at(TSNode node, std::uint32_t index);

// The first direct child whose kind is one of `kinds`.
std::optional<TSNode> find_child_of_kinds(TSNode node,
                                          std::initializer_list<std::string_view> kinds);

// `node_text` of the first direct child of the given kind.
std::optional<std::string> child_text_of_kind(TSNode node, std::string_view kind,
                                              std::string_view source);
std::optional<std::string> first_identifier_text(TSNode node, std::string_view source);

// The text of the first direct child of one of `kinds` whose text is valid and not empty.
std::optional<std::string> first_child_text_of_kinds(TSNode node,
                                                     std::initializer_list<std::string_view> kinds,
                                                     std::string_view source);

// `node_text` of the child in `field`, else of the first direct child of one of `kinds`.
std::optional<std::string> field_or_child_text(TSNode node, std::string_view field,
                                               std::initializer_list<std::string_view> kinds,
                                               std::string_view source);

// Appends `symbol` as a member of `parent` (absent at top level), documented by the comments
// written before `siblings[index]`, the node it was built from.
void append_member(CodeSymbol symbol, const Children& siblings, std::size_t index,
                   std::string_view source, const std::optional<std::string>& parent,
                   std::vector<CodeSymbol>& out);

// The same for every symbol built from `siblings[index]`, reading its comments once.
void append_members(std::vector<CodeSymbol> symbols, const Children& siblings, std::size_t index,
                    std::string_view source, const std::optional<std::string>& parent,
                    std::vector<CodeSymbol>& out);

// A symbol spanning `node`, with no documentation, parent or children yet.
CodeSymbol symbol_of(TSNode node, std::string name, std::string signature, SymbolKind kind);

// An import spanning `node`, without alias.
CodeImport import_of(TSNode node, std::string path);

// `Method` inside a container, `Function` outside one.
inline SymbolKind function_kind(const std::optional<std::string>& container) {
  return container ? SymbolKind::Method : SymbolKind::Function;
}

}  // namespace kel::ast
