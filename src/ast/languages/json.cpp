// JSON: the members of each top-level object as symbols (objects as modules, other values as
// constants signed with their text), with the members of objects one level down as children.
// No imports.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

void json_object_symbols(TSNode object, std::string_view source, bool top,
                         std::vector<CodeSymbol>& out) {
  for (const TSNode pair : Children(object)) {
    if (!has_kind(pair, "pair")) continue;
    const auto [key, value] = children_in_fields(pair, "key", "value");
    if (!key) continue;
    std::string name(strip_both_ends(node_view(*key, source), '"'));
    if (!value) {
      out.push_back(symbol_of(pair, std::move(name), "", SymbolKind::Constant));
    } else if (has_kind(*value, "object")) {
      CodeSymbol symbol = symbol_of(pair, std::move(name), "", SymbolKind::Module);
      if (top) json_object_symbols(*value, source, false, symbol.children);
      out.push_back(std::move(symbol));
    } else {
      out.push_back(symbol_of(pair, std::move(name), std::string(node_view(*value, source)),
                              SymbolKind::Constant));
    }
  }
}

}  // namespace

StructureLists extract_json_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  for (const TSNode child : Children(root)) {
    if (has_kind(child, "object")) json_object_symbols(child, source, true, lists.symbols);
  }
  return lists;
}

}  // namespace kel::ast
