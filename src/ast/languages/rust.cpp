// Rust: the top-level items of a file, the methods of impl blocks as their children, and the
// top-level use declarations as imports. Nothing inside function, module or trait bodies.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

// A function, or a method when a parent is given; the caller adds the documentation.
std::optional<CodeSymbol> build_rust_function_symbol(TSNode node, std::string_view source,
                                                     const std::optional<std::string>& parent) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  CodeSymbol symbol = symbol_of(node, std::move(*name), text_before_field(node, "body", source),
                                function_kind(parent));
  symbol.parent = parent;
  return symbol;
}

std::vector<CodeSymbol> impl_methods(TSNode impl, std::string_view source,
                                     const std::string& impl_name) {
  std::vector<CodeSymbol> methods;
  const auto body = child_by_field(impl, "body");
  if (!body) return methods;
  const Children members(*body);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!has_kind(members[i], "function_item")) continue;
    auto method = build_rust_function_symbol(members[i], source, impl_name);
    if (!method) continue;
    method->doc_comment = collect_doc_comment(members, i, source);
    methods.push_back(std::move(*method));
  }
  return methods;
}

// An item kind that needs a name. Its signature is the header up to `header_field`, or the whole
// text when that is ""; a module's is "mod " and its name.
struct NamedItemRule {
  std::string_view kind;
  SymbolKind symbol_kind;
  std::string_view header_field;
};

constexpr NamedItemRule kNamedItems[] = {
    {"mod_item", SymbolKind::Module, ""},          {"enum_item", SymbolKind::Enum, "body"},
    {"type_item", SymbolKind::TypeAlias, ""},      {"trait_item", SymbolKind::Trait, "body"},
    {"const_item", SymbolKind::Constant, "value"}, {"static_item", SymbolKind::Constant, "value"},
    {"struct_item", SymbolKind::Struct, "body"},
};

std::optional<CodeSymbol> named_item_symbol(TSNode node, std::string_view source) {
  for (const NamedItemRule& rule : kNamedItems) {
    if (!has_kind(node, rule.kind)) continue;
    auto name = field_text(node, "name", source);
    if (!name) return std::nullopt;
    std::string signature = rule.symbol_kind == SymbolKind::Module ? "mod " + *name
                            : rule.header_field.empty()
                                ? node_text(node, source)
                                : text_before_field(node, rule.header_field, source);
    return symbol_of(node, std::move(*name), std::move(signature), rule.symbol_kind);
  }
  return std::nullopt;
}

CodeSymbol impl_symbol(TSNode node, std::string_view source) {
  std::string name = field_text(node, "type", source).value_or("Unknown");
  CodeSymbol symbol =
      symbol_of(node, name, text_before_field(node, "body", source), SymbolKind::Impl);
  symbol.children = impl_methods(node, source, name);
  return symbol;
}

CodeImport use_import(TSNode node, std::string_view source) {
  const std::string text = node_text(node, source);
  return import_of(node, std::string(strip_trailing(strip_prefix_repeated(text, "use "), ';')));
}

}  // namespace

StructureLists extract_rust_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children items(root);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TSNode node = items[i];
    const std::string_view kind = node_kind(node);
    std::optional<CodeSymbol> symbol;
    if (kind == "use_declaration") {
      lists.imports.push_back(use_import(node, source));
    } else if (kind == "function_item") {
      symbol = build_rust_function_symbol(node, source, std::nullopt);
    } else if (kind == "impl_item") {
      symbol = impl_symbol(node, source);
    } else {
      symbol = named_item_symbol(node, source);
    }
    if (!symbol) continue;
    symbol->doc_comment = collect_doc_comment(items, i, source);
    lists.symbols.push_back(std::move(*symbol));
  }
  return lists;
}

}  // namespace kel::ast
