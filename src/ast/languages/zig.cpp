// Zig: top-level functions, tests, and const/var declarations (structs, enums, other values);
// a declaration bound to the import builtin is an import named by its file, with the declared
// name as alias. Container members are not looked into.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

// The first identifier child whose text is valid and not empty.
std::optional<std::string> declared_name(TSNode node, std::string_view source) {
  return first_child_text_of_kinds(node, {"identifier"}, source);
}

std::string test_name(TSNode node, std::string_view source) {
  for (const TSNode child : Children(node)) {
    if (!has_kind(child, "string")) continue;
    if (auto content = child_text_of_kind(child, "string_content", source))
      return std::move(*content);
  }
  return "test";
}

std::optional<CodeSymbol> function_symbol(TSNode node, std::string_view source) {
  auto name = declared_name(node, source);
  if (!name) return std::nullopt;
  const auto body = find_child_by_kind(node, "block");
  return symbol_of(node, std::move(*name),
                   body ? header_before(node, *body, source) : node_text(node, source),
                   SymbolKind::Function);
}

// The file named right after `@import("`, else the declaration's whole text.
std::string import_path(std::string_view text) {
  constexpr std::string_view kOpening = "@import(\"";
  const std::size_t start = text.find(kOpening);
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t path_start = start + kOpening.size();
  const std::size_t end = text.find('"', path_start);
  if (end == std::string_view::npos) return std::string(text);
  return std::string(text.substr(path_start, end - path_start));
}

SymbolKind value_kind(TSNode node) {
  if (find_child_by_kind(node, "struct_declaration")) return SymbolKind::Struct;
  if (find_child_by_kind(node, "enum_declaration")) return SymbolKind::Enum;
  return SymbolKind::Constant;
}

}  // namespace

StructureLists extract_zig_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TSNode node = nodes[i];
    const std::string_view kind = node_kind(node);
    std::optional<CodeSymbol> symbol;
    if (kind == "test_declaration") {
      symbol = symbol_of(node, test_name(node, source),
                         std::string(first_line(node_text(node, source))), SymbolKind::Function);
    } else if (kind == "function_declaration") {
      symbol = function_symbol(node, source);
    } else if (kind == "variable_declaration") {
      auto name = declared_name(node, source);
      if (!name) continue;
      const std::string text = node_text(node, source);
      if (find_child_by_kind(node, "builtin_function") &&
          text.find("@import") != std::string::npos) {
        CodeImport import = import_of(node, import_path(text));
        import.alias = std::move(*name);
        lists.imports.push_back(std::move(import));
        continue;
      }
      symbol = symbol_of(node, std::move(*name), std::string(first_line(text)), value_kind(node));
    }
    if (!symbol) continue;
    symbol->doc_comment = collect_doc_comment(nodes, i, source);
    lists.symbols.push_back(std::move(*symbol));
  }
  return lists;
}

}  // namespace kel::ast
