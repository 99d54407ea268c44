// C++: functions and prototypes, classes with their members, structs, enums, typedefs,
// object-like macros, namespaces with their declarations as children, templates (reported as
// the entity they declare), and include directives. Walks into namespace, template and class
// bodies only.
#include <string_view>

#include "ast/languages/c_family.h"
#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

using ParentName = std::optional<std::string>;

// A qualified name counts as a name in itself, so the walk stops there and `void A::f() {}` is
// reported as A::f, not f.
const DeclaratorKinds kCppDeclarators{
    {"identifier", "field_identifier", "type_identifier", "qualified_identifier", "operator_name",
     "destructor_name"},
    {"pointer_declarator", "function_declarator", "reference_declarator",
     "parenthesized_declarator"},
};

// Declared ahead because this function and visit_cpp_template call each other: what a template
// declares is visited like an ordinary node.
void visit_cpp_node(const Children& siblings, std::size_t index, std::string_view source,
                    StructureLists& lists, const ParentName& parent);

// Visits the parts of a template other than its parameter list, so `template <class T> class Box
// {};` reports the class Box. The symbol is built from the inner declaration, so its signature
// does not include the `template` line. The parent is passed through, which keeps a member
// template a method of its class.
void visit_cpp_template(TSNode node, std::string_view source, StructureLists& lists,
                        const ParentName& parent) {
  const Children parts(node);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!has_kind(parts[i], "template_parameter_list"))
      visit_cpp_node(parts, i, source, lists, parent);
  }
}

// Serves both free functions and functions defined in a class body: the parent, if present, makes
// the symbol a method and is stored on it.
std::optional<CodeSymbol> cpp_function_symbol(TSNode node, std::string_view source,
                                              const ParentName& parent) {
  const auto declarator = child_by_field(node, "declarator");
  if (!declarator) return std::nullopt;
  auto name = declarator_name(*declarator, source, kCppDeclarators);
  if (!name) return std::nullopt;
  CodeSymbol symbol = symbol_of(node, std::move(*name), text_before_field(node, "body", source),
                                function_kind(parent));
  symbol.parent = parent;
  return symbol;
}

// A data member or a member function declared in a class body.
std::optional<CodeSymbol> member_declaration_symbol(TSNode member, std::string_view source,
                                                    const std::string& class_name) {
  // One declarator is read, so `int a, b;` gives the single symbol a, signed `int a, b`.
  auto declarator = child_by_field(member, "declarator");
  if (!declarator)
    declarator =
        find_child_of_kinds(member, {"function_declarator", "identifier", "field_identifier"});
  if (!declarator) return std::nullopt;
  auto name = declarator_name(*declarator, source, kCppDeclarators);
  if (!name) return std::nullopt;
  // The declarator's own kind decides: `int size();` is a method and `int count;` a constant.
  const SymbolKind kind =
      has_kind(*declarator, "function_declarator") ? SymbolKind::Method : SymbolKind::Constant;
  CodeSymbol symbol =
      symbol_of(member, std::move(*name),
                std::string(without_trailing_semicolons(node_text(member, source))), kind);
  symbol.parent = class_name;
  return symbol;
}

// Gathers a class body's members in source order. Access labels match no branch and add nothing,
// so private members are reported in the same way as public ones.
std::vector<CodeSymbol> class_members(TSNode body, std::string_view source,
                                      const std::string& class_name) {
  // A full StructureLists because visit_cpp_template writes into one; just its symbols leave this
  // function.
  StructureLists members;
  const Children children(body);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode child = children[i];
    const std::string_view kind = node_kind(child);
    std::optional<CodeSymbol> member;
    if (kind == "function_definition") {
      member = cpp_function_symbol(child, source, class_name);
    } else if (kind == "template_declaration") {
      // Puts its symbols into `members` itself, so `member` stays empty and the check below moves
      // on.
      visit_cpp_template(child, source, members, class_name);
    } else if (kind == "declaration" || kind == "field_declaration") {
      member = member_declaration_symbol(child, source, class_name);
    }
    if (!member) continue;
    member->doc_comment = collect_doc_comment(children, i, source);
    members.symbols.push_back(std::move(*member));
  }
  // The explicit move matters: a member of a local object is not moved implicitly on return, so
  // the symbols and their children would be copied.
  return std::move(members.symbols);
}

// An unnamed class gives nothing. One without a body, as in the forward declaration `class A;`, is
// still reported, with no children.
std::optional<CodeSymbol> cpp_class_symbol(TSNode node, std::string_view source) {
  auto name = field_text(node, "name", source);
  if (!name || name->empty()) return std::nullopt;
  // The name is copied, not moved, because class_members needs it below as the parent of the
  // members.
  CodeSymbol symbol =
      symbol_of(node, *name, text_before_field(node, "body", source), SymbolKind::Class);
  if (const auto body = child_by_field(node, "body"))
    symbol.children = class_members(*body, source, *name);
  return symbol;
}

// A class, struct or enum specifier; none for any other node.
std::optional<CodeSymbol> specifier_symbol(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "class_specifier") return cpp_class_symbol(node, source);
  // Members are listed for classes alone; a struct keeps its whole text as the signature and has
  // no children.
  if (kind == "struct_specifier") return tag_symbol(node, source, SymbolKind::Struct);
  if (kind == "enum_specifier") return tag_symbol(node, source, SymbolKind::Enum);
  return std::nullopt;
}

// A declaration can also introduce a type: `class A {} a;` reports the class A here. Just the
// direct children are examined.
void append_declaration_specifiers(TSNode declaration, std::string_view source,
                                   std::vector<CodeSymbol>& out) {
  const Children parts(declaration);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto symbol = specifier_symbol(parts[i], source);
    if (!symbol) continue;
    symbol->doc_comment = collect_doc_comment(parts, i, source);
    out.push_back(std::move(*symbol));
  }
}

// Includes inside a namespace are not reported; its functions have no parent.
CodeSymbol namespace_symbol(TSNode node, std::string_view source) {
  // The name is not moved into symbol_of, because the signature argument reads it too and the
  // order in which arguments are evaluated is unspecified. `namespace a::b {}` becomes one module
  // named a::b.
  std::string name = field_text(node, "name", source).value_or("(anonymous)");
  CodeSymbol symbol = symbol_of(node, name, "namespace " + name, SymbolKind::Module);
  auto body = child_by_field(node, "body");
  if (!body) body = find_child_by_kind(node, "declaration_list");
  // With neither a body field nor a declaration list, the module is returned without children.
  if (!body) return symbol;
  const Children children(*body);
  StructureLists members;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // A nested namespace comes back through namespace_symbol with its own list, so in `namespace a
    // { namespace b { void f(); } }` f is a child of b, and b a child of a.
    visit_cpp_node(children, i, source, members, std::nullopt);
    members.imports.clear();
  }
  symbol.children = std::move(members.symbols);
  return symbol;
}

// Returns the node's main symbol, which visit_cpp_node documents and appends. Further symbols the
// node yields are appended to `lists` here, so they come before the main one.
std::optional<CodeSymbol> node_symbol(TSNode node, std::string_view source, StructureLists& lists,
                                      const ParentName& parent) {
  const std::string_view kind = node_kind(node);
  if (kind == "function_definition") return cpp_function_symbol(node, source, parent);
  if (kind == "declaration") {
    // For `class A f();` this adds the class A, and the prototype f follows it.
    append_declaration_specifiers(node, source, lists.symbols);
    return prototype_symbol(node, source, kCppDeclarators, parent);
  }
  if (kind == "type_definition") return typedef_symbol(node, source, kCppDeclarators);
  if (kind == "preproc_def") return macro_symbol(node, source);
  if (kind == "namespace_definition") return namespace_symbol(node, source);
  if (kind == "template_declaration") {
    visit_cpp_template(node, source, lists, parent);
    // What the template declares is already in `lists`; returning a symbol as well would report it
    // twice.
    return std::nullopt;
  }
  // Also the way out for unhandled kinds, such as using declarations, which give nothing.
  return specifier_symbol(node, source);
}

void visit_cpp_node(const Children& siblings, std::size_t index, std::string_view source,
                    StructureLists& lists, const ParentName& parent) {
  const NestingGuard guard;
  // Templates and namespaces recurse through here, so this bounds the nesting. A node beyond the
  // limit is left out with everything below it, while what was already collected stays.
  if (guard.too_deep()) return;
  const TSNode node = siblings[index];
  if (has_kind(node, "preproc_include")) {
    lists.imports.push_back(include_import(node, source));
    return;
  }
  auto symbol = node_symbol(node, source, lists, parent);
  if (!symbol) return;
  // Set here because this is where the node's siblings are at hand; the builders see the node
  // alone.
  symbol->doc_comment = collect_doc_comment(siblings, index, source);
  lists.symbols.push_back(std::move(*symbol));
}

}  // namespace

StructureLists extract_cpp_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  // Starts without a parent, so functions found here are not methods. Templates add to this same
  // list, while namespaces and classes collect their contents as children.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    visit_cpp_node(nodes, i, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
