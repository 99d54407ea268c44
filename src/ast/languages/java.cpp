// Java: the package as a module, top-level types with the fields, methods and constructors of
// classes, records and interfaces as children, and import declarations.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

// Turns one node of a type's body into a symbol, leaving parent and documentation to
// collect_java_members. For "int count = 0;" the name comes from the declarator, giving "count",
// while the signature is the whole declaration.
std::optional<CodeSymbol> member_symbol(TSNode member, std::string_view source) {
  const std::string_view kind = node_kind(member);
  if (kind == "field_declaration") {
    const auto declarator = child_by_field(member, "declarator");
    if (!declarator) return std::nullopt;
    auto name = field_text(*declarator, "name", source);
    if (!name) return std::nullopt;
    return symbol_of(member, std::move(*name), node_text(member, source), SymbolKind::Constant);
  }
  if (kind == "method_declaration" || kind == "constructor_declaration") {
    auto name = field_text(member, "name", source);
    if (!name) return std::nullopt;
    return symbol_of(member, std::move(*name), text_before_field(member, "body", source),
                     SymbolKind::Method);
  }
  // Other body nodes, nested types and initialiser blocks among them, give no member.
  return std::nullopt;
}

// A type without a body gives an empty list. The body's children are kept as an indexed list
// because the documentation of a member is looked up from its position among them.
std::vector<CodeSymbol> collect_java_members(TSNode type, std::string_view source,
                                             const std::string& type_name) {
  std::vector<CodeSymbol> members;
  const auto body = child_by_field(type, "body");
  if (!body) return members;
  const Children children(*body);
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto member = member_symbol(children[i], source);
    if (!member) continue;
    member->doc_comment = collect_doc_comment(children, i, source);
    member->parent = type_name;
    members.push_back(std::move(*member));
  }
  return members;
}

// One row for each kind of type declaration: the grammar's node kind, the symbol kind reported for
// it, and whether its body is searched for members.
struct TypeRule {
  std::string_view kind;
  SymbolKind symbol_kind;
  bool with_members;
};

// Records are reported as classes. Enums and annotation types appear without children. The node
// kinds are distinct, so the order of the rows has no effect on the result.
constexpr TypeRule kTypes[] = {
    {"class_declaration", SymbolKind::Class, true},
    {"record_declaration", SymbolKind::Class, true},
    {"interface_declaration", SymbolKind::Interface, true},
    {"enum_declaration", SymbolKind::Enum, false},
    {"annotation_type_declaration", SymbolKind::Interface, false},
};

// Finds the row matching the node and builds the symbol from it; a node that matches no row gives
// nothing.
std::optional<CodeSymbol> type_symbol(const Children& siblings, std::size_t index,
                                      std::string_view source) {
  const TSNode node = siblings[index];
  for (const TypeRule& rule : kTypes) {
    if (!has_kind(node, rule.kind)) continue;
    auto name = field_text(node, "name", source);
    // Ends the search at once, as no later row can match the same node.
    if (!name) return std::nullopt;
    // The name is copied because it is needed again as the parent of the members.
    CodeSymbol symbol =
        symbol_of(node, *name, text_before_field(node, "body", source), rule.symbol_kind);
    if (rule.with_members) symbol.children = collect_java_members(node, source, *name);
    symbol.doc_comment = collect_doc_comment(siblings, index, source);
    return symbol;
  }
  return std::nullopt;
}

// "package a.b;" -> "a.b"; likewise for imports. Only the keyword followed by one blank goes.
std::string declared_path(TSNode node, std::string_view keyword_and_blank,
                          std::string_view source) {
  // The steps run from the inside out: "import java.util.List;" loses "import ", then the
  // semicolon, then surrounding blanks. Since just the keyword goes, "import static a.B.c;" keeps
  // its modifier and gives "static a.B.c".
  return std::string(core::trim_white_space(
      strip_trailing(strip_prefix_once(node_text(node, source), keyword_and_blank), ';')));
}

}  // namespace

// Packages and imports are tested first and the type table handles what remains. The package
// symbol is named by its path but signed with the full statement, semicolon included. Nodes that
// fit none of these, such as comments, are passed over.
StructureLists extract_java_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children declarations(root);
  for (std::size_t i = 0; i < declarations.size(); ++i) {
    const TSNode node = declarations[i];
    if (has_kind(node, "package_declaration")) {
      lists.symbols.push_back(symbol_of(node, declared_path(node, "package ", source),
                                        node_text(node, source), SymbolKind::Module));
    } else if (has_kind(node, "import_declaration")) {
      lists.imports.push_back(import_of(node, declared_path(node, "import ", source)));
    } else if (auto symbol = type_symbol(declarations, i, source)) {
      lists.symbols.push_back(std::move(*symbol));
    }
  }
  return lists;
}

}  // namespace kel::ast
