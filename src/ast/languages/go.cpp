// Go: top-level functions, methods (with their receiver as written for parent), the specs of
// type, const and var declarations, the methods of interface types, and import declarations.
// Function bodies are never entered.
#include <string_view>

#include "ast/languages/extractors.h"

namespace kel::ast {
namespace {

// Gives no symbol when the node has no name field, and the caller then records nothing for it. The
// signature is the text in front of the body, so for "func (s *Server) Run() {" the name is "Run"
// and the parent is "(s *Server)", parentheses included.
std::optional<CodeSymbol> function_symbol(TSNode node, std::string_view source, SymbolKind kind) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  CodeSymbol symbol =
      symbol_of(node, std::move(*name), text_before_field(node, "body", source), kind);
  if (kind == SymbolKind::Method) symbol.parent = field_text(node, "receiver", source);
  return symbol;
}

// Elements of other kinds, such as embedded interfaces, are skipped, and so is a method without a
// name. The signature is the whole element, since an interface method has no body to cut off.
std::vector<CodeSymbol> interface_methods(TSNode interface_type, std::string_view source,
                                          const std::string& name) {
  std::vector<CodeSymbol> methods;
  const Children elements(interface_type);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!has_kind(elements[i], "method_elem")) continue;
    auto method_name = field_text(elements[i], "name", source);
    if (!method_name) continue;
    CodeSymbol method = symbol_of(elements[i], std::move(*method_name),
                                  node_text(elements[i], source), SymbolKind::Method);
    method.doc_comment = collect_doc_comment(elements, i, source);
    method.parent = name;
    methods.push_back(std::move(method));
  }
  return methods;
}

// Anything that is neither a struct nor an interface counts as an alias: "type Celsius float64"
// gives TypeAlias although Go treats it as a distinct type.
SymbolKind type_spec_kind(TSNode type) {
  if (has_kind(type, "struct_type")) return SymbolKind::Struct;
  if (has_kind(type, "interface_type")) return SymbolKind::Interface;
  return SymbolKind::TypeAlias;
}

// One symbol per type spec; all carry the documentation written before the declaration.
void append_type_specs(TSNode declaration, const std::optional<std::string>& doc,
                       std::string_view source, std::vector<CodeSymbol>& out) {
  for (const TSNode spec : Children(declaration)) {
    if (!has_kind(spec, "type_spec")) continue;
    const auto name = child_by_field(spec, "name");
    const auto type = child_by_field(spec, "type");
    if (!name || !type) continue;
    const SymbolKind kind = type_spec_kind(*type);
    CodeSymbol symbol = symbol_of(spec, node_text(*name, source), node_text(spec, source), kind);
    // Reads the name back from the finished symbol, so this has to come before the symbol is moved
    // into the output.
    if (kind == SymbolKind::Interface)
      symbol.children = interface_methods(*type, source, symbol.name);
    symbol.doc_comment = doc;
    out.push_back(std::move(symbol));
  }
}

// One constant per spec, named by its first name. Specs of a parenthesised var block sit one
// level deeper, under a var_spec_list, and are taken from there as well.
void append_value_specs(TSNode declaration, std::string_view source, std::vector<CodeSymbol>& out) {
  // Documentation is looked up among these same children. Within a parenthesised var block the
  // recursive call builds its own list, so a comment inside the block is matched against the specs
  // beside it.
  const Children specs(declaration);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::string_view kind = node_kind(specs[i]);
    if (kind == "var_spec_list") {
      append_value_specs(specs[i], source, out);
      continue;
    }
    if (kind != "const_spec" && kind != "var_spec") continue;
    auto name = field_text(specs[i], "name", source);
    if (!name || name->empty()) continue;
    CodeSymbol symbol =
        symbol_of(specs[i], std::move(*name), node_text(specs[i], source), SymbolKind::Constant);
    symbol.doc_comment = collect_doc_comment(specs, i, source);
    out.push_back(std::move(symbol));
  }
}

}  // namespace

// Looks at the direct children of the root in source order. Functions and methods come back as one
// optional symbol; type, const and var declarations may yield several and append them straight to
// the list.
StructureLists extract_go_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children declarations(root);
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const TSNode node = declarations[i];
    const std::string_view kind = node_kind(node);
    std::optional<CodeSymbol> symbol;
    if (kind == "function_declaration") {
      symbol = function_symbol(node, source, SymbolKind::Function);
    } else if (kind == "method_declaration") {
      symbol = function_symbol(node, source, SymbolKind::Method);
    } else if (kind == "type_declaration") {
      append_type_specs(node, collect_doc_comment(declarations, i, source), source, lists.symbols);
    } else if (kind == "const_declaration" || kind == "var_declaration") {
      append_value_specs(node, source, lists.symbols);
    } else if (kind == "import_declaration") {
      // The path is the text of the whole declaration, keyword included, so a parenthesised group
      // of imports becomes one record.
      lists.imports.push_back(import_of(node, node_text(node, source)));
    }
    // Still empty after the branches that append for themselves, and for nodes of no interest such
    // as comments; the documentation below is therefore set on functions and methods alone.
    if (!symbol) continue;
    symbol->doc_comment = collect_doc_comment(declarations, i, source);
    lists.symbols.push_back(std::move(*symbol));
  }
  return lists;
}

}  // namespace kel::ast
