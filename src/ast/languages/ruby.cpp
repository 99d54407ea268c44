// Ruby: classes and modules as containers of what their bodies declare, methods, singleton
// methods and constant assignments; top-level require and require_relative calls as imports.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using Container = std::optional<std::string>;

// Declared ahead because body_members calls it, while it reaches body_members itself through
// declaration_symbol and container_symbol.
void walk_ruby_node(TSNode node, std::string_view source, StructureLists& lists,
                    const Container& container);

// Any call other than require and require_relative gives nullopt, which walk_ruby_node takes as
// nothing to record.
std::optional<CodeImport> require_import(TSNode call, std::string_view source) {
  const auto method = field_text(call, "method", source);
  if (!method || (*method != "require" && *method != "require_relative")) return std::nullopt;
  const auto arguments = field_text(call, "arguments", source);
  if (!arguments) return std::nullopt;
  // The parentheses have to go first, so that the quotes stand at both ends when unquoted looks
  // for them: ("json") becomes "json" in quotes and then json. Without parentheses the first step
  // changes nothing. path is a view into arguments and is copied only when the import is made.
  std::string_view path =
      core::trim_white_space(strip_trailing(strip_leading(*arguments, '('), ')'));
  path = unquoted(path);
  return import_of(call, std::string(path));
}

// The members of a class or module body; imports found there are not reported.
std::vector<CodeSymbol> body_members(TSNode node, std::string_view source,
                                     const std::string& name) {
  const auto body = child_by_field(node, "body");
  if (!body) return {};
  StructureLists members;
  // The name of the class or module becomes the container of everything found in its body.
  walk_ruby_node(*body, source, members, name);
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return; without it the vector would be copied.
  return std::move(members.symbols);
}

std::optional<CodeSymbol> container_symbol(TSNode node, std::string_view source, SymbolKind kind) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  std::string signature;
  // A module's signature is put together from its name. A class takes the source text up to its
  // body, which keeps a superclass as in class Foo < Bar; without a body it takes the first line.
  if (kind == SymbolKind::Module) {
    signature = "module " + *name;
  } else if (child_by_field(node, "body")) {
    signature = text_before_field(node, "body", source);
  } else {
    signature = first_line_of(node, source);
  }
  CodeSymbol symbol = symbol_of(node, *name, std::move(signature), kind);
  symbol.children = body_members(node, source, *name);
  return symbol;
}

std::optional<CodeSymbol> method_symbol(TSNode node, std::string_view source, SymbolKind kind) {
  auto name = field_text(node, "name", source);
  if (!name) return std::nullopt;
  return symbol_of(node, std::move(*name), text_before_field(node, "body", source), kind);
}

// Ruby marks constants by a leading capital, so only the first character is tested: Point =
// Struct.new(:x) counts, count = 1 and @count = 1 do not. The signature is the whole assignment,
// even when it runs over several lines.
std::optional<CodeSymbol> constant_symbol(TSNode node, std::string_view source) {
  auto left = field_text(node, "left", source);
  if (!left || left->empty() || (*left)[0] < 'A' || (*left)[0] > 'Z') return std::nullopt;
  return symbol_of(node, std::move(*left), node_text(node, source), SymbolKind::Constant);
}

// Chooses the builder by node kind. A plain method depends on the container for its kind, whereas
// a singleton method such as def self.build is a Method even without one. Other kinds give nullopt
// and are skipped by the walk.
std::optional<CodeSymbol> declaration_symbol(TSNode node, std::string_view source,
                                             const Container& container) {
  const std::string_view kind = node_kind(node);
  if (kind == "class") return container_symbol(node, source, SymbolKind::Class);
  if (kind == "module") return container_symbol(node, source, SymbolKind::Module);
  if (kind == "method") return method_symbol(node, source, function_kind(container));
  if (kind == "singleton_method") return method_symbol(node, source, SymbolKind::Method);
  if (kind == "assignment") return constant_symbol(node, source);
  return std::nullopt;
}

void walk_ruby_node(TSNode node, std::string_view source, StructureLists& lists,
                    const Container& container) {
  const NestingGuard guard;
  // Beyond the nesting limit the body is left out, which bounds the recursion between the walk and
  // the containers.
  if (guard.too_deep()) return;
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (has_kind(children[i], "call")) {
      if (auto import = require_import(children[i], source))
        lists.imports.push_back(std::move(*import));
      // A call is finished here whether or not it was an import, so definitions written as
      // arguments of a call are not searched for.
      continue;
    }
    auto symbol = declaration_symbol(children[i], source, container);
    if (!symbol) continue;
    append_member(std::move(*symbol), children, i, source, container, lists.symbols);
  }
}

}  // namespace

StructureLists extract_ruby_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  // No container is given at the root, so function_kind sees none for top-level methods.
  walk_ruby_node(root, source, lists, std::nullopt);
  return lists;
}

}  // namespace kel::ast
