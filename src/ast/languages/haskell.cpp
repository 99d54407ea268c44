// Haskell: type classes with their methods, functions (typed by the signature written before
// them, reported once however many equations), instances, data types and newtypes with their
// constructors, and type synonyms; imports with the alias after "as". Haskell comments never
// begin with the documentation markers, so no symbol carries documentation.
#include <string_view>
#include <unordered_set>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

// The "name" field's text, else the first non-empty child of one of `kinds`.
std::optional<std::string> lookup_name(TSNode node, std::initializer_list<std::string_view> kinds,
                                       std::string_view source) {
  // A name field that is present wins even if its text is empty; the child kinds are tried when
  // the field is absent.
  if (auto name = field_text(node, "name", source)) return name;
  return first_child_text_of_kinds(node, kinds, source);
}

// Depth first, the node before its descendants.
std::optional<std::string> first_constructor_text(TSNode node, std::string_view source) {
  // Held for the length of the call, so that nested calls count towards the depth limit. A branch
  // that is too deep counts as having no constructor, and the search goes on with its siblings.
  const NestingGuard guard;
  if (guard.too_deep()) return std::nullopt;
  if (has_kind(node, "constructor")) {
    std::string text = node_text(node, source);
    // A constructor node with empty text does not end the search: its own children are tried next.
    if (!text.empty()) return text;
  }
  for (const TSNode child : Children(node)) {
    if (auto text = first_constructor_text(child, source)) return text;
  }
  return std::nullopt;
}

// Used as the signature of classes, instances and data types, whose text would otherwise bring in
// the whole body.
std::string first_line_text(TSNode node, std::string_view source) {
  return std::string(first_line(node_text(node, source)));
}

// Adds a method to the class unless one of that name is already there. With "size :: a -> Int"
// followed by "size x = 0", the first gives the member and the second finds the name taken. The
// scan is linear over the members gathered so far, and the order of the source is kept.
void build_haskell_class_member(TSNode node, std::string_view source, const std::string& class_name,
                                std::vector<CodeSymbol>& members) {
  if (!has_kind_in(node, {"signature", "function"})) return;
  auto name = lookup_name(node, {"variable", "identifier", "name"}, source);
  if (!name) return;
  for (const CodeSymbol& member : members) {
    if (member.name == *name) return;  // a method's type signature wins over its default definition
  }
  CodeSymbol member =
      symbol_of(node, std::move(*name), node_text(node, source), SymbolKind::Method);
  member.parent = class_name;
  members.push_back(std::move(member));
}

std::vector<CodeSymbol> class_members(TSNode node, std::string_view source,
                                      const std::string& class_name) {
  std::vector<CodeSymbol> members;
  for (const TSNode child : Children(node)) {
    // Members may sit directly under the class or inside one of these wrapper nodes. A wrapper is
    // opened one level deep, and both paths share the same list, so duplicates are caught across
    // them.
    if (has_kind_in(child, {"class_declarations", "where", "declarations"})) {
      for (const TSNode member : Children(child))
        build_haskell_class_member(member, source, class_name, members);
    } else {
      build_haskell_class_member(child, source, class_name, members);
    }
  }
  return members;
}

// Wrapper nodes are passed through with the same type name and output list, so constructors at any
// wrapper level end up side by side. "data Shape = Circle Double | Square Double" gives Circle and
// Square, both with parent Shape.
void collect_haskell_constructors(TSNode node, std::string_view source,
                                  const std::string& type_name, std::vector<CodeSymbol>& members) {
  for (const TSNode child : Children(node)) {
    if (has_kind_in(child, {"constructors", "data_constructors"})) {
      collect_haskell_constructors(child, source, type_name, members);
    } else if (has_kind_in(child, {"data_constructor", "data_constructor_record"})) {
      // The name lies somewhere below this node, in a plain or a record constructor alike, hence
      // the search through descendants. A constructor whose name is not found is left out, and the
      // rest are still collected.
      auto name = first_constructor_text(child, source);
      if (!name) continue;
      CodeSymbol constructor =
          symbol_of(child, std::move(*name), node_text(child, source), SymbolKind::Constant);
      constructor.parent = type_name;
      members.push_back(std::move(constructor));
    }
  }
}

// The type signature before a function (comments between allowed), else its first line.
std::string function_signature(const Children& siblings, std::size_t index,
                               std::string_view source) {
  // Walks backwards from the sibling just before the function. The test uses the old value and
  // then decrements, so index 3 visits 2, 1, 0 and index 0 visits nothing, without the unsigned
  // counter wrapping inside the body.
  for (std::size_t i = index; i-- > 0;) {
    if (has_kind(siblings[i], "comment")) continue;
    if (has_kind(siblings[i], "signature")) return node_text(siblings[i], source);
    // The nearest sibling that is not a comment decides. A second equation has a function before
    // it and falls back to its first line here, but visit_haskell_declaration drops it afterwards.
    break;
  }
  return first_line_text(siblings[index], source);
}

// Takes the sibling list and an index rather than a node, because a function's signature is found
// among the nodes before it.
std::optional<CodeSymbol> declaration_symbol(const Children& siblings, std::size_t index,
                                             std::string_view source) {
  const TSNode node = siblings[index];
  const std::string_view kind = node_kind(node);
  if (kind == "class") {
    auto name = lookup_name(node, {"name", "identifier"}, source);
    if (!name) return std::nullopt;
    // The name is copied, not moved, since class_members still needs it as the parent of the
    // methods.
    CodeSymbol symbol = symbol_of(node, *name, first_line_text(node, source), SymbolKind::Trait);
    symbol.children = class_members(node, source, *name);
    return symbol;
  }
  if (kind == "function") {
    auto name = lookup_name(node, {"variable", "identifier"}, source);
    if (!name) return std::nullopt;
    return symbol_of(node, std::move(*name), function_signature(siblings, index, source),
                     SymbolKind::Function);
  }
  if (kind == "instance") {
    const std::string line = first_line_text(node, source);
    // Strips from the inside out: "instance Show Shape where" loses the keyword, is trimmed to
    // "Show Shape where", loses "where" and is trimmed to "Show Shape". The inner trim matters, as
    // blanks at the end of the line would hide the "where". The untouched line stays as the
    // signature.
    std::string name(core::trim_white_space(strip_suffix_repeated(
        core::trim_white_space(strip_prefix_repeated(line, "instance")), "where")));
    if (name.empty()) return std::nullopt;
    return symbol_of(node, std::move(name), line, SymbolKind::Impl);
  }
  if (kind == "data_type" || kind == "newtype") {
    auto name = lookup_name(node, {"name", "type", "identifier"}, source);
    if (!name) return std::nullopt;
    // Both forms are reported as enums, their constructors going straight into the children as
    // constants.
    CodeSymbol symbol = symbol_of(node, *name, first_line_text(node, source), SymbolKind::Enum);
    collect_haskell_constructors(node, source, *name, symbol.children);
    return symbol;
  }
  if (kind == "type_alias" || kind == "type_synomym") {
    auto name = lookup_name(node, {"name", "type", "identifier"}, source);
    if (!name) return std::nullopt;
    return symbol_of(node, std::move(*name), node_text(node, source), SymbolKind::TypeAlias);
  }
  // A type signature on its own ends here without a symbol; it is read through function_signature
  // when a function follows it.
  return std::nullopt;
}

// The top-level symbols, with the names of the functions among them: a function whose name is
// already there is a further equation and is dropped.
struct TopLevel {
  // A reference to the list being returned, so symbols are appended in place. The set of names is
  // shared by all the declarations of one extraction, whichever node they were found under.
  std::vector<CodeSymbol>& symbols;
  std::unordered_set<std::string> function_names;
};

void visit_haskell_declaration(const Children& siblings, std::size_t index, std::string_view source,
                               TopLevel& top) {
  auto symbol = declaration_symbol(siblings, index, source);
  if (!symbol) return;
  // The name is inserted just for functions, so a type or class of the same name does not suppress
  // one. For "fact 0 = 1" followed by "fact n = n * fact (n - 1)" the first insert succeeds and
  // the second fails, leaving one symbol.
  if (symbol->kind == SymbolKind::Function && !top.function_names.insert(symbol->name).second)
    return;
  top.symbols.push_back(std::move(*symbol));
}

// The position relative to "as" tells the two module names apart: "import qualified Data.Map as M"
// gives the path "Data.Map" and the alias "M". Before "as" the first non-empty name is kept.
void build_haskell_import(TSNode node, std::string_view source, std::vector<CodeImport>& imports) {
  bool after_as = false;
  std::string path;
  std::optional<std::string> alias;
  for (const TSNode child : Children(node)) {
    if (has_kind(child, "as")) {
      after_as = true;
    } else if (has_kind(child, "module")) {
      std::string text = node_text(child, source);
      if (after_as) {
        alias = std::move(text);
      } else if (path.empty()) {
        path = std::move(text);
      }
    }
  }
  // An import without a readable module name is not recorded, even if it has an alias.
  if (path.empty()) return;
  CodeImport import = import_of(node, std::move(path));
  import.alias = std::move(alias);
  imports.push_back(std::move(import));
}

}  // namespace

// Accepts declarations and imports either grouped under a wrapper node or directly under the root,
// and sends both arrangements through the same functions.
StructureLists extract_haskell_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  TopLevel top{lists.symbols, {}};
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TSNode node = nodes[i];
    const std::string_view kind = node_kind(node);
    if (kind == "declarations") {
      // The wrapper's own children serve as the siblings, because the signature belonging to a
      // function is beside it there and not among the root's children.
      const Children declarations(node);
      for (std::size_t k = 0; k < declarations.size(); ++k)
        visit_haskell_declaration(declarations, k, source, top);
    } else if (kind == "imports") {
      for (const TSNode import : Children(node)) {
        if (has_kind(import, "import")) build_haskell_import(import, source, lists.imports);
      }
    } else if (kind == "import") {
      build_haskell_import(node, source, lists.imports);
    } else if (has_kind_in(node, {"class", "newtype", "function", "instance", "signature",
                                  "data_type", "type_alias", "type_synomym"})) {
      visit_haskell_declaration(nodes, i, source, top);
    }
  }
  return lists;
}

}  // namespace kel::ast
