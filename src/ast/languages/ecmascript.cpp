/*
 * Collects symbols and imports from the top-level statements of a JavaScript or TypeScript syntax
 * tree. One pass over the root's children picks a branch by node kind, and bare and exported
 * classes and functions end in the same declaration_symbol. Symbols are built in two steps:
 * named_symbol reads name and signature, then documented adds the comment. Most helpers therefore
 * take the sibling list and an index rather than a node, and the index has to count all siblings,
 * including those that give no symbol.
 */
#include "ast/languages/ecmascript.h"

#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

// An empty symbol passes through unchanged, so callers can wrap a builder directly and test for
// success once, afterwards.
std::optional<CodeSymbol> documented(std::optional<CodeSymbol> symbol, const Children& siblings,
                                     std::size_t index, std::string_view source) {
  if (symbol) symbol->doc_comment = collect_doc_comment(siblings, index, source);
  return symbol;
}

// A named node as a symbol whose signature is its header up to `body`, or its whole text.
std::optional<CodeSymbol> named_symbol(TSNode node, std::string_view source, SymbolKind kind,
                                       bool whole_text_signature) {
  auto name = field_text(node, "name", source);
  // A declaration without a name, such as `export default function () {}`, gives no symbol.
  if (!name) return std::nullopt;
  std::string signature =
      whole_text_signature ? node_text(node, source) : text_before_field(node, "body", source);
  return symbol_of(node, std::move(*name), std::move(signature), kind);
}

// Only method definitions directly in the class body count. `class A { b() {} c = () => 1; }`
// gives the method b; the field c is passed over even though it holds a function.
std::vector<CodeSymbol> class_methods(TSNode node, std::string_view source,
                                      const std::string& class_name) {
  std::vector<CodeSymbol> methods;
  const auto body = child_by_field(node, "body");
  if (!body) return methods;
  const Children members(*body);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (!has_kind(members[i], "method_definition")) continue;
    auto method =
        documented(named_symbol(members[i], source, SymbolKind::Method, false), members, i, source);
    if (!method) continue;
    method->parent = class_name;
    methods.push_back(std::move(*method));
  }
  return methods;
}

std::optional<CodeSymbol> class_symbol(const Children& siblings, std::size_t index,
                                       std::string_view source) {
  auto symbol = documented(named_symbol(siblings[index], source, SymbolKind::Class, false),
                           siblings, index, source);
  // The children are built after the class symbol because they take their parent from its name; an
  // unnamed class is never searched for methods.
  if (symbol) symbol->children = class_methods(siblings[index], source, symbol->name);
  return symbol;
}

// A class or function declaration; none for any other node.
std::optional<CodeSymbol> declaration_symbol(const Children& siblings, std::size_t index,
                                             std::string_view source) {
  const TSNode node = siblings[index];
  if (has_kind(node, "class_declaration")) return class_symbol(siblings, index, source);
  if (has_kind(node, "function_declaration")) {
    return documented(named_symbol(node, source, SymbolKind::Function, false), siblings, index,
                      source);
  }
  return std::nullopt;
}

// The declarators of a let or const declaration: functions, and upper-case constants. All
// symbols of one declaration share its signature, documentation and span.
void append_declarators(const Children& siblings, std::size_t index, std::string_view source,
                        std::vector<CodeSymbol>& out) {
  const TSNode declaration = siblings[index];
  for (const TSNode declarator : Children(declaration)) {
    if (!has_kind(declarator, "variable_declarator")) continue;
    const auto name = child_by_field(declarator, "name");
    const auto value = child_by_field(declarator, "value");
    // A declarator without a value, as in `let x;`, can be neither a function nor a constant with
    // content, so it is skipped.
    if (!name || !value) continue;
    std::string name_text = node_text(*name, source);
    std::optional<CodeSymbol> symbol;
    // The value is tested before the name, so `const FOO = () => 1` is a function although its
    // name is in upper case.
    if (has_kind(*value, "arrow_function") || has_kind(*value, "function_expression")) {
      symbol = symbol_of(declaration, std::move(name_text),
                         text_before_field(declaration, "body", source), SymbolKind::Function);
    } else if (is_uppercase_or_underscore(name_text)) {
      // The signature is the whole declaration, not the single declarator: `const MAX = 3, min =
      // 1;` gives MAX alone, with both declarators in its signature.
      symbol = symbol_of(declaration, std::move(name_text), node_text(declaration, source),
                         SymbolKind::Constant);
    }
    if (auto done = documented(std::move(symbol), siblings, index, source))
      out.push_back(std::move(*done));
  }
}

// The type-level declarations of TypeScript; none for any other node.
std::optional<CodeSymbol> type_declaration_symbol(TSNode node, std::string_view source) {
  const std::string_view kind = node_kind(node);
  if (kind == "enum_declaration") return named_symbol(node, source, SymbolKind::Enum, false);
  if (kind == "interface_declaration")
    return named_symbol(node, source, SymbolKind::Interface, false);
  // An alias has its content after the equals sign and no body to stop at, so it asks for the
  // whole text as signature. Enums and interfaces stop at their body.
  if (kind == "type_alias_declaration")
    return named_symbol(node, source, SymbolKind::TypeAlias, true);
  return std::nullopt;
}

// The parts of the export statement serve as siblings here. Keywords and other parts give no
// symbol, and neither does an exported let or const, since declaration_symbol knows only classes
// and functions.
void append_exported(TSNode export_statement, std::string_view source,
                     std::vector<CodeSymbol>& out) {
  const Children parts(export_statement);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (auto symbol = declaration_symbol(parts, i, source)) out.push_back(std::move(*symbol));
  }
}

}  // namespace

StructureLists extract_ecmascript_structure(TSNode root, std::string_view source,
                                            EcmaDialect dialect) {
  StructureLists lists;
  const Children statements(root);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const TSNode node = statements[i];
    const std::string_view kind = node_kind(node);
    // Used by the branches that make at most one symbol. The import, export and let/const branches
    // write to `lists` themselves and leave it empty, so nothing is added twice at the end.
    std::optional<CodeSymbol> symbol;
    if (kind == "import_statement") {
      lists.imports.push_back(import_of(node, node_text(node, source)));
    } else if (kind == "export_statement") {
      append_exported(node, source, lists.symbols);
    } else if (kind == "lexical_declaration") {
      append_declarators(statements, i, source, lists.symbols);
    } else if (kind == "class_declaration" || kind == "function_declaration") {
      symbol = declaration_symbol(statements, i, source);
    } else if (dialect == EcmaDialect::TypeScript) {
      symbol = documented(type_declaration_symbol(node, source), statements, i, source);
    }
    if (symbol) lists.symbols.push_back(std::move(*symbol));
  }
  return lists;
}

}  // namespace kel::ast
