// HTML: elements with an id as constants, template, style and inline script blocks as modules,
// and the resources a page pulls in (link href, script src) as imports. Walks the whole tree,
// each element's own records before those of its descendants.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

// The quoted value of the first attribute named exactly `name`; unquoted values do not count.
std::optional<std::string> html_attribute_value(TSNode start_tag, std::string_view name, std::string_view source) {
  for (const TSNode attribute : Children(start_tag)) {
    if (!has_kind(attribute, "attribute")) continue;
    const auto attribute_name = child_text_of_kind(attribute, "attribute_name", source);
    if (!attribute_name || *attribute_name != name) continue;
    const auto value = child_text_of_kind(attribute, "quoted_attribute_value", source);
    if (!value) continue;
    return std::string(strip_both_ends(strip_both_ends(*value, '"'), '\''));
  }
  return std::nullopt;
}

CodeSymbol block_symbol(TSNode node, std::string name, SymbolKind kind, std::string signature = {}) {
  return symbol_of(node, std::move(name), std::move(signature), kind);
}

void visit_html_node(TSNode node, std::string_view source, StructureLists& lists);

void visit_element(TSNode element, std::string_view source, StructureLists& lists) {
  if (const auto start_tag = find_child_by_kind(element, "start_tag")) {
    const auto tag = child_text_of_kind(*start_tag, "tag_name", source);
    const std::string tag_name = tag ? to_lower(*tag) : std::string();
    if (tag && tag_name == "link") {
      if (auto href = html_attribute_value(*start_tag, "href", source)) lists.imports.push_back(import_of(element, std::move(*href)));
    } else if (tag && tag_name == "template") {
      lists.symbols.push_back(block_symbol(element, "template", SymbolKind::Module));
    }
    if (auto id = html_attribute_value(*start_tag, "id", source)) {
      lists.symbols.push_back(block_symbol(element, std::move(*id), SymbolKind::Constant, "<" + tag_name + ">"));
    }
  }
  visit_html_node(element, source, lists);
}

void visit_script(TSNode script, std::string_view source, StructureLists& lists) {
  const auto start_tag = find_child_by_kind(script, "start_tag");
  if (start_tag) {
    if (auto src = html_attribute_value(*start_tag, "src", source)) {
      lists.imports.push_back(import_of(script, std::move(*src)));
      return;
    }
  }
  lists.symbols.push_back(block_symbol(script, "script", SymbolKind::Module));
}

void visit_html_node(TSNode node, std::string_view source, StructureLists& lists) {
  const NestingGuard guard;
  if (guard.too_deep()) return;
  for (const TSNode child : Children(node)) {
    const std::string_view kind = node_kind(child);
    if (kind == "element") {
      visit_element(child, source, lists);
    } else if (kind == "style_element") {
      lists.symbols.push_back(block_symbol(child, "style", SymbolKind::Module));
    } else if (kind == "script_element") {
      visit_script(child, source, lists);
    } else {
      visit_html_node(child, source, lists);
    }
  }
}

}  // namespace

StructureLists extract_html_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  visit_html_node(root, source, lists);
  return lists;
}

}  // namespace kel::ast
