// C: top-level function definitions and prototypes, named structs and enums, typedefs,
// object-like macros, and include directives. Nothing inside bodies, conditional-compilation
// or linkage blocks.
#include <string_view>

#include "ast/languages/c_family.h"
#include "ast/languages/extractors.h"

namespace kel::ast {
namespace {

// For `char *f(int)` the walk goes through pointer_declarator and function_declarator to the
// identifier f. The members are initializer_lists, which do not own their elements; the arrays
// behind them live as long as this namespace-scope object.
const DeclaratorKinds kCDeclarators{
    {"identifier", "type_identifier", "field_identifier"},
    {"pointer_declarator", "function_declarator", "parenthesized_declarator"},
};

// Decides which specifiers are reported at all; a union gives nothing.
std::optional<SymbolKind> tag_kind(TSNode node) {
  if (has_kind(node, "enum_specifier")) return SymbolKind::Enum;
  if (has_kind(node, "struct_specifier")) return SymbolKind::Struct;
  return std::nullopt;
}

// The named specifiers written in a declaration, also when it only uses them as a type.
void append_declaration(TSNode declaration, std::string_view source, std::vector<CodeSymbol>& out) {
  // In `struct P { int x; } p;` the specifier is a child of the declaration, so P is found here
  // although p itself gives no symbol.
  const Children parts(declaration);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto kind = tag_kind(parts[i]);
    if (!kind) continue;
    auto symbol = tag_symbol(parts[i], source, *kind);
    if (!symbol) continue;
    symbol->doc_comment = collect_doc_comment(parts, i, source);
    out.push_back(std::move(*symbol));
  }
}

std::optional<CodeSymbol> function_definition_symbol(TSNode node, std::string_view source) {
  const auto declarator = child_by_field(node, "declarator");
  if (!declarator) return std::nullopt;
  auto name = declarator_name(*declarator, source, kCDeclarators);
  if (!name) return std::nullopt;
  // The signature ends before the body, so `int f(void) { return 0; }` is signed with its head
  // alone.
  return symbol_of(node, std::move(*name), text_before_field(node, "body", source),
                   SymbolKind::Function);
}

std::optional<CodeSymbol> top_level_symbol(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "function_definition") return function_definition_symbol(node, source);
  if (kind == "declaration") return prototype_symbol(node, source, kCDeclarators, std::nullopt);
  if (kind == "type_definition") return typedef_symbol(node, source, kCDeclarators);
  if (kind == "preproc_def") return macro_symbol(node, source);
  // Covers a specifier that is itself a top-level node; those inside a declaration are handled by
  // append_declaration.
  if (const auto tag = tag_kind(node)) return tag_symbol(node, source, *tag);
  return std::nullopt;
}

}  // namespace

StructureLists extract_c_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TSNode node = nodes[i];
    if (has_kind(node, "preproc_include")) {
      lists.imports.push_back(include_import(node, source));
      continue;
    }
    // Runs in addition to top_level_symbol and before it, so `struct P f(void);` lists the struct
    // P first and then the function f.
    if (has_kind(node, "declaration")) append_declaration(node, source, lists.symbols);
    auto symbol = top_level_symbol(node, source);
    if (!symbol) continue;
    symbol->doc_comment = collect_doc_comment(nodes, i, source);
    lists.symbols.push_back(std::move(*symbol));
  }
  return lists;
}

}  // namespace kel::ast
