// C#: namespaces and types as containers whose children are their members (methods,
// constructors, fields, properties, nested types, enum members), and using directives as
// imports, wherever they stand.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using Enclosing = std::optional<std::string>;

// Declared ahead because the recursion is mutual: the walk reaches the namespace and type builders
// through single_symbol, and they call the walk again on their bodies.
void walk_csharp_node(TSNode node, std::string_view source, StructureLists& lists,
                      const Enclosing& enclosing);

// Members are collected in a local list with the namespace's name as their enclosing name. Symbols
// become children, while using directives are passed up to the caller's `imports`. For `namespace
// A { using B; class C {} }` the result is module A with child C, and the directive for B lands in
// the list of the level above.
std::optional<CodeSymbol> namespace_symbol(TSNode node, std::string_view source,
                                           std::vector<CodeImport>& imports) {
  std::string name = field_text(node, "name", source).value_or("(anonymous)");
  CodeSymbol symbol = symbol_of(node, name, "namespace " + name, SymbolKind::Module);
  StructureLists members;
  if (const auto body = child_by_field(node, "body")) {
    walk_csharp_node(*body, source, members, name);
  } else {
    // A file-scoped namespace: its own children are walked one by one.
    for (const TSNode child : Children(node)) walk_csharp_node(child, source, members, name);
  }
  symbol.children = std::move(members.symbols);
  imports.insert(imports.end(), members.imports.begin(), members.imports.end());
  return symbol;
}

// Without a name there is no symbol, and the members are then not walked either. The type's name
// is passed down as the enclosing name, which makes function_symbol choose the kind for a function
// inside a type.
std::optional<CodeSymbol> build_csharp_type_symbol(TSNode node, std::string_view source,
                                                   SymbolKind kind) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  CodeSymbol symbol = symbol_of(node, *name, text_before_field(node, "body", source), kind);
  // A declaration without a body, such as `record Point(int X);`, still gives a symbol, just
  // without children. C# allows no using directive inside a type body, so only the symbols of the
  // local lists are taken over.
  if (const auto body = child_by_field(node, "body")) {
    StructureLists members;
    walk_csharp_node(*body, source, members, name);
    symbol.children = std::move(members.symbols);
  }
  return symbol;
}

// Enum members get a loop of their own because single_symbol knows no "enum_member_declaration"
// and the general walk would drop them. They also bypass append_members, so documentation and
// parent are set here by hand.
std::optional<CodeSymbol> enum_symbol(TSNode node, std::string_view source) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  CodeSymbol symbol =
      symbol_of(node, *name, text_before_field(node, "body", source), SymbolKind::Enum);
  const auto body = child_by_field(node, "body");
  if (!body) return symbol;
  const Children members(*body);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!has_kind(members[i], "enum_member_declaration")) continue;
    auto member_name = field_text(members[i], "name", source);
    if (!member_name) continue;
    // The signature is the member's whole text, so `Red = 1` keeps its value while the name is
    // just `Red`.
    CodeSymbol member = symbol_of(members[i], std::move(*member_name),
                                  node_text(members[i], source), SymbolKind::Constant);
    // `i` has to be the position among all children of the body, not among the enum members alone,
    // because the comment is looked up from that position.
    member.doc_comment = collect_doc_comment(members, i, source);
    member.parent = *name;
    symbol.children.push_back(std::move(member));
  }
  return symbol;
}

std::optional<CodeSymbol> function_symbol(TSNode node, std::string_view source,
                                          const Enclosing& enclosing) {
  auto name = field_text(node, "name", source);
  // Constructors and destructors have no return type, so their first identifier can stand in for a
  // missing name. A method is excluded: in `Foo Bar()` the first identifier may be the return type
  // `Foo`, and a wrong name would be worse than no symbol.
  if (!name && !has_kind(node, "method_declaration")) name = first_identifier_text(node, source);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name),
                   header_or_statement(node, child_by_field(node, "body"), source),
                   function_kind(enclosing));
}

// One constant per declared variable; all share the declaration's signature and span.
std::vector<CodeSymbol> field_symbols(TSNode node, std::string_view source) {
  std::vector<CodeSymbol> fields;
  const std::string signature(without_trailing_semicolons(node_text(node, source)));
  // The names sit two levels down, in the declarators of the inner variable declaration. `int a,
  // b;` gives the symbols a and b, both with the signature `int a, b`.
  for (const TSNode declaration : Children(node)) {
    if (!has_kind(declaration, "variable_declaration")) continue;
    for (const TSNode declarator : Children(declaration)) {
      if (!has_kind(declarator, "variable_declarator")) continue;
      auto name = field_text(declarator, "name", source);
      if (!name) name = first_identifier_text(declarator, source);
      if (name)
        fields.push_back(symbol_of(node, std::move(*name), signature, SymbolKind::Constant));
    }
  }
  return fields;
}

// Turns one node into at most one symbol. Fields are not handled here since one declaration can
// yield several. `imports` is only passed on to namespaces, and `enclosing` only to functions.
std::optional<CodeSymbol> single_symbol(TSNode node, std::string_view source,
                                        std::vector<CodeImport>& imports,
                                        const Enclosing& enclosing) {
  const std::string_view kind = node_kind(node);
  if (kind == "namespace_declaration" || kind == "file_scoped_namespace_declaration") {
    return namespace_symbol(node, source, imports);
  }
  if (kind == "class_declaration" || kind == "record_declaration")
    return build_csharp_type_symbol(node, source, SymbolKind::Class);
  if (kind == "struct_declaration")
    return build_csharp_type_symbol(node, source, SymbolKind::Struct);
  if (kind == "interface_declaration")
    return build_csharp_type_symbol(node, source, SymbolKind::Interface);
  if (kind == "enum_declaration") return enum_symbol(node, source);
  if (kind == "method_declaration" || kind == "constructor_declaration" ||
      kind == "destructor_declaration") {
    return function_symbol(node, source, enclosing);
  }
  // This shared name check has to stay below the branches above: a constructor may need the
  // identifier fallback of function_symbol and would be lost if a missing "name" field ended the
  // lookup first.
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  if (kind == "delegate_declaration") {
    return symbol_of(node, std::move(*name),
                     std::string(without_trailing_semicolons(node_text(node, source))),
                     SymbolKind::TypeAlias);
  }
  // Only the first line serves as signature, so accessors written on later lines are left out.
  if (kind == "property_declaration")
    return symbol_of(node, std::move(*name), first_line_of(node, source), SymbolKind::Constant);
  return std::nullopt;
}

// Visits the children of `node`, not the node itself, so callers pass the container whose members
// they want. Results are added to `lists` in source order.
void walk_csharp_node(TSNode node, std::string_view source, StructureLists& lists,
                      const Enclosing& enclosing) {
  const NestingGuard guard;
  // A subtree nested too deep is skipped without an error; what was collected before stays in
  // `lists`.
  if (guard.too_deep()) return;
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode child = children[i];
    const std::string_view kind = node_kind(child);
    // Every branch that makes symbols fills this vector with one or several, so that all of them
    // pass through the single append_members call below, which needs the siblings and the
    // position.
    std::vector<CodeSymbol> made;
    if (kind == "using_directive") {
      lists.imports.push_back(
          import_of(child, std::string(core::trim_white_space(node_text(child, source)))));
    } else if (kind == "declaration_list" || kind == "compilation_unit") {
      // These nodes only group declarations. Their children go into the same lists under the same
      // enclosing name, so no extra level appears in the result.
      walk_csharp_node(child, source, lists, enclosing);
    } else if (kind == "field_declaration" || kind == "event_field_declaration") {
      made = field_symbols(child, source);
    } else if (auto symbol = single_symbol(child, source, lists.imports, enclosing)) {
      made.push_back(std::move(*symbol));
    }
    append_members(std::move(made), children, i, source, enclosing, lists.symbols);
  }
}

}  // namespace

// The walk starts without an enclosing name, so symbols at the top level belong to no namespace or
// type.
StructureLists extract_csharp_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  walk_csharp_node(root, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
