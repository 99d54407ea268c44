// Dart: classes, enums and mixins as containers of their members, functions and methods, type
// aliases; import and export directives with the prefix after " as " as alias.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using ParentName = std::optional<std::string>;

// Takes the siblings and a position instead of a bare node because append_member needs to know
// where the node stands among its neighbours.
void visit_dart_node(const Children& siblings, std::size_t index, std::string_view source,
                     StructureLists& lists, const ParentName& parent);

// Passes `lists` and `parent` on unchanged, so it adds no level of its own. Callers that want one,
// such as dart_type_symbol, hand in fresh lists and a new parent.
void visit_children(TSNode node, std::string_view source, StructureLists& lists,
                    const ParentName& parent) {
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i)
    visit_dart_node(children, i, source, lists, parent);
}

// The "name" field's text, else the first identifier's.
std::optional<std::string> declared_name(TSNode node, std::string_view source) {
  return field_or_child_text(node, "name", {"identifier"}, source);
}

std::optional<CodeSymbol> dart_function_symbol(TSNode node, std::string_view source,
                                               const ParentName& parent) {
  TSNode name_source = node;
  // A method signature wraps the function signature that carries the name. Only the name is read
  // from the inner node; span and signature text still come from the outer one. Without an inner
  // function signature the name is looked up on the outer node itself.
  if (has_kind(node, "method_signature")) {
    if (const auto inner = find_child_by_kind(node, "function_signature")) name_source = *inner;
  }
  auto name = declared_name(name_source, source);
  if (!name || name->empty()) return std::nullopt;
  return symbol_of(node, std::move(*name), text_before_field(node, "body", source),
                   function_kind(parent));
}

// The header ends at the first body. A declaration without one uses its whole text as signature
// and has no children. The type's name becomes the parent of the members, which is what
// function_kind sees for them.
std::optional<CodeSymbol> dart_type_symbol(TSNode node, std::string_view source, SymbolKind kind) {
  auto name = declared_name(node, source);
  if (!name) return std::nullopt;
  const auto first_body = find_child_of_kinds(node, {"class_body", "enum_body"});
  CodeSymbol symbol = symbol_of(
      node, *name, first_body ? header_before(node, *first_body, source) : node_text(node, source),
      kind);
  StructureLists members;  // imports in a body are not reported
  for (const TSNode body : Children(node)) {
    if (has_kind_in(body, {"class_body", "enum_body"})) visit_children(body, source, members, name);
  }
  symbol.children = std::move(members.symbols);
  return symbol;
}

// The whole trimmed text is the signature, so the aliased type stays visible: `typedef IntList =
// List<int>;` is named IntList.
std::optional<CodeSymbol> type_alias_symbol(TSNode node, std::string_view source) {
  auto name = field_or_child_text(node, "name", {"type_identifier", "identifier"}, source);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name),
                   std::string(core::trim_white_space(node_text(node, source))),
                   SymbolKind::TypeAlias);
}

// Removes single quotes first and then double quotes, since Dart accepts either around a library
// path.
std::string_view unquoted(std::string_view text) {
  return strip_both_ends(strip_both_ends(text, '\''), '"');
}

// Worked example for `import 'a.dart' as m;`: with keyword, outer space and semicolon gone,
// `'a.dart' as m` remains. " as " is found at 8, so the first 8 characters give the path `a.dart`,
// and the text from 12 on gives the alias `m`.
CodeImport directive_import(TSNode node, std::string_view source) {
  // `directive` is a view into this string, which therefore has to outlive it.
  const std::string text = node_text(node, source);
  const std::string_view directive = without_trailing_semicolons(core::trim_white_space(
      strip_prefix_repeated(strip_prefix_repeated(text, "import"), "export")));
  // The spaces on both sides belong to the pattern, so the letters "as" within a path such as
  // `'class.dart'` do not match.
  const std::size_t as = directive.find(" as ");
  if (as == std::string_view::npos) return import_of(node, std::string(unquoted(directive)));
  CodeImport import =
      import_of(node, std::string(unquoted(core::trim_white_space(directive.substr(0, as)))));
  import.alias =
      std::string(without_trailing_semicolons(core::trim_white_space(directive.substr(as + 4))));
  return import;
}

// Classes are accepted under two node kinds. A mixin is reported as a trait. Any other node gives
// no symbol, and visit_dart_node then does not descend into it.
std::optional<CodeSymbol> declaration_symbol(TSNode node, std::string_view source,
                                             const ParentName& parent) {
  const std::string_view kind = node_kind(node);
  if (kind == "function_signature" || kind == "method_signature")
    return dart_function_symbol(node, source, parent);
  if (kind == "class_definition" || kind == "class_declaration")
    return dart_type_symbol(node, source, SymbolKind::Class);
  if (kind == "enum_declaration") return dart_type_symbol(node, source, SymbolKind::Enum);
  if (kind == "mixin_declaration") return dart_type_symbol(node, source, SymbolKind::Trait);
  if (kind == "type_alias") return type_alias_symbol(node, source);
  return std::nullopt;
}

void visit_dart_node(const Children& siblings, std::size_t index, std::string_view source,
                     StructureLists& lists, const ParentName& parent) {
  const NestingGuard guard;
  if (guard.too_deep()) return;
  const TSNode node = siblings[index];
  // These nodes are mere wrappers: their children are visited in their place, with the same
  // parent. No other kind is descended into here, so functions declared inside a function body are
  // not reported.
  if (has_kind_in(node, {"class_body", "declaration", "class_member"})) {
    visit_children(node, source, lists, parent);
  } else if (has_kind(node, "import_or_export")) {
    lists.imports.push_back(directive_import(node, source));
  } else if (auto symbol = declaration_symbol(node, source, parent)) {
    append_member(std::move(*symbol), siblings, index, source, parent, lists.symbols);
  }
}

}  // namespace

// At the top level there is no parent, so function_kind is asked with an empty name there.
StructureLists extract_dart_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  visit_children(root, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
