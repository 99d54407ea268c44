// Python: the top-level classes (with their methods), functions and upper-case constants of a
// module, and its top-level import statements. Documentation comes from docstrings first.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

// The docstring of a definition: the string that opens its body, quotes and prefix kept;
// otherwise the documentation comments before it.
std::optional<std::string> python_docstring(const Children& siblings, std::size_t index,
                                            std::string_view source) {
  const auto body = child_by_field(siblings[index], "body");
  if (!body) return std::nullopt;
  // Only the very first child of the body can be a docstring; a string further down is an ordinary
  // expression.
  const auto first = child_at(*body, 0);
  if (!first) return std::nullopt;
  if (has_kind(*first, "expression_statement")) {
    const auto expression = child_at(*first, 0);
    if (!expression) return std::nullopt;
    // The string is nested as body, expression_statement, string. A body that opens with an
    // assignment such as x = 1 also has an expression_statement first, but its child is not a
    // string, so the search falls through to the comments before the definition.
    if (has_kind(*expression, "string")) return node_text(*expression, source);
  }
  return collect_doc_comment(siblings, index, source);
}

// Takes the siblings and an index because a decorator or a documentation comment stands before the
// definition, outside its node. The parent does double duty: it goes into function_kind to choose
// the kind, and it is stored in the symbol. A definition without a name gives no symbol.
std::optional<CodeSymbol> build_python_function_symbol(const Children& siblings, std::size_t index,
                                                       std::string_view source,
                                                       const std::optional<std::string>& parent) {
  const TSNode node = siblings[index];
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  std::string signature = text_before_field(node, "body", source);
  // Only the nearest decorator is shown.
  if (index > 0 && has_kind(siblings[index - 1], "decorator")) {
    // With @a above @b above def f(), the sibling just before the function is @b, so the signature
    // is @b, a line break and the def line.
    signature = node_text(siblings[index - 1], source) + "\n" + signature;
  }
  CodeSymbol symbol =
      symbol_of(node, std::move(*name), std::move(signature), function_kind(parent));
  symbol.doc_comment = python_docstring(siblings, index, source);
  symbol.parent = parent;
  return symbol;
}

// The definitions wrapped by a decorated definition. Inside a class (a parent is given) only the
// functions count, as methods; at top level functions and classes.
void append_decorated(TSNode decorated, std::string_view source,
                      const std::optional<std::string>& parent, std::vector<CodeSymbol>& out);

// Collects plain and decorated functions from the class body. Nested classes and class attributes
// match neither branch and are left out. A class without a body gives an empty list.
std::vector<CodeSymbol> class_methods(TSNode node, std::string_view source,
                                      const std::string& class_name) {
  std::vector<CodeSymbol> methods;
  const auto body = child_by_field(node, "body");
  if (!body) return methods;
  const Children members(*body);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (has_kind(members[i], "function_definition")) {
      if (auto method = build_python_function_symbol(members, i, source, class_name))
        methods.push_back(std::move(*method));
    } else if (has_kind(members[i], "decorated_definition")) {
      // Passing the class name as parent is what makes append_decorated ignore decorated classes
      // here.
      append_decorated(members[i], source, class_name, methods);
    }
  }
  return methods;
}

// Fills children through class_methods, so the methods hang below the class and are not repeated
// at top level. The name is copied into the symbol because class_methods needs it afterwards as
// the parent. Decorators of a class do not enter its signature.
std::optional<CodeSymbol> build_python_class_symbol(const Children& siblings, std::size_t index,
                                                    std::string_view source) {
  const TSNode node = siblings[index];
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  CodeSymbol symbol =
      symbol_of(node, *name, text_before_field(node, "body", source), SymbolKind::Class);
  symbol.children = class_methods(node, source, *name);
  symbol.doc_comment = python_docstring(siblings, index, source);
  return symbol;
}

// Handing on parts instead of the outer siblings lets build_python_function_symbol find the
// decorator directly before the function. The resulting symbol is built from the inner definition,
// not from the decorated node around it. The decorators themselves match neither branch and add
// nothing.
void append_decorated(TSNode decorated, std::string_view source,
                      const std::optional<std::string>& parent, std::vector<CodeSymbol>& out) {
  const Children parts(decorated);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::optional<CodeSymbol> symbol;
    if (has_kind(parts[i], "function_definition")) {
      symbol = build_python_function_symbol(parts, i, source, parent);
    } else if (!parent && has_kind(parts[i], "class_definition")) {
      symbol = build_python_class_symbol(parts, i, source);
    }
    if (symbol) out.push_back(std::move(*symbol));
  }
}

// Assignments to a single name of capitals and underscores.
void append_constants(TSNode statement, std::string_view source, std::vector<CodeSymbol>& out) {
  // Looks at direct children only, so in a chained A = B = 1 the outer assignment to A is recorded
  // and the one nested in its value is not.
  for (const TSNode child : Children(statement)) {
    if (!has_kind(child, "assignment")) continue;
    auto left = field_text(child, "left", source);
    // MAX_SIZE = 10 passes, max_size = 10 does not. A tuple target such as A, B fails as well,
    // since its text contains a comma and a space.
    if (!left || left->empty() || !is_uppercase_or_underscore(*left)) continue;
    out.push_back(
        symbol_of(child, std::move(*left), node_text(child, source), SymbolKind::Constant));
  }
}

}  // namespace

// Handles the statements of the module one by one and does not enter compound statements, so
// definitions and imports inside an if or try block are not reported.
StructureLists extract_python_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children statements(root);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TSNode node = statements[i];
    const std::string_view kind = node_kind(node);
    if (kind == "class_definition") {
      if (auto symbol = build_python_class_symbol(statements, i, source))
        lists.symbols.push_back(std::move(*symbol));
    } else if (kind == "function_definition") {
      // Without a parent, function_kind gets nothing that would mark this function as a member of
      // a class.
      if (auto symbol = build_python_function_symbol(statements, i, source, std::nullopt)) {
        lists.symbols.push_back(std::move(*symbol));
      }
    } else if (kind == "decorated_definition") {
      append_decorated(node, source, std::nullopt, lists.symbols);
    } else if (kind == "expression_statement") {
      append_constants(node, source, lists.symbols);
    } else if (kind == "import_statement" || kind == "import_from_statement") {
      // The complete statement is stored as the path: from a import b, c stays a single import.
      lists.imports.push_back(import_of(node, node_text(node, source)));
    }
  }
  return lists;
}

}  // namespace kel::ast
