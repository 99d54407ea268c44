// HTML: elements with an id as constants, template, style and inline script blocks as modules,
// and the resources a page pulls in (link href, script src) as imports. Walks the whole tree in
// document order, each element's own records before those of its descendants; the walk runs on
// one cursor without recursion, so nesting depth costs neither stack nor time.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

// What the extractor reads of a start tag: the tag name and the attributes it looks for. Each
// attribute value is that of the first attribute named exactly so (names compared as written)
// that has a quoted value; unquoted values do not count.
struct StartTag {
  std::optional<std::string> tag_name;
  std::optional<std::string> id;
  std::optional<std::string> href;
  std::optional<std::string> src;
};

std::optional<std::string>* wanted_attribute(StartTag& tag, std::string_view name) {
  if (name == "id") return &tag.id;
  if (name == "href") return &tag.href;
  if (name == "src") return &tag.src;
  return nullptr;
}

StartTag read_start_tag(TSNode start_tag, std::string_view source) {
  StartTag tag;
  for (const TSNode child : Children(start_tag)) {
    if (has_kind(child, "tag_name")) {
      if (!tag.tag_name) tag.tag_name = core::to_lower_case(node_view(child, source));
      continue;
    }
    if (!has_kind(child, "attribute")) continue;
    const auto name = find_child_by_kind(child, "attribute_name");
    if (!name) continue;
    std::optional<std::string>* slot = wanted_attribute(tag, node_view(*name, source));
    if (!slot || *slot) continue;
    if (const auto value = find_child_by_kind(child, "quoted_attribute_value")) {
      *slot = std::string(unquoted(node_view(*value, source)));
    }
  }
  return tag;
}

void visit_element(TSNode element, std::string_view source, StructureLists& lists) {
  const auto start_tag = find_child_by_kind(element, "start_tag");
  if (!start_tag) return;
  StartTag tag = read_start_tag(*start_tag, source);
  if (tag.tag_name == "link") {
    if (tag.href) lists.imports.push_back(import_of(element, std::move(*tag.href)));
  } else if (tag.tag_name == "template") {
    lists.symbols.push_back(symbol_of(element, "template", "", SymbolKind::Module));
  }
  if (tag.id) {
    lists.symbols.push_back(symbol_of(
        element, std::move(*tag.id), std::string("<").append(tag.tag_name.value_or("")).append(">"),
        SymbolKind::Constant));
  }
}

void visit_script(TSNode script, std::string_view source, StructureLists& lists) {
  if (const auto start_tag = find_child_by_kind(script, "start_tag")) {
    if (auto src = read_start_tag(*start_tag, source).src) {
      lists.imports.push_back(import_of(script, std::move(*src)));
      return;
    }
  }
  lists.symbols.push_back(symbol_of(script, "script", "", SymbolKind::Module));
}

// Handles one node; true when the walk goes on into its children.
bool visit_html_node(TSNode node, std::string_view source, StructureLists& lists) {
  const std::string_view kind = node_kind(node);
  if (kind == "element") {
    visit_element(node, source, lists);
  } else if (kind == "style_element") {
    lists.symbols.push_back(symbol_of(node, "style", "", SymbolKind::Module));
    return false;
  } else if (kind == "script_element") {
    visit_script(node, source, lists);
    return false;
  } else if (kind == "start_tag" || kind == "end_tag") {
    return false;  // names and attributes only: no element can be inside
  }
  return true;
}

}  // namespace

StructureLists extract_html_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::size_t depth = 0;
  bool descend = true;
  while (true) {
    if (descend && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
    } else {
      while (depth > 0 && !ts_tree_cursor_goto_next_sibling(&cursor)) {
        ts_tree_cursor_goto_parent(&cursor);
        --depth;
      }
      if (depth == 0) break;
    }
    descend = visit_html_node(ts_tree_cursor_current_node(&cursor), source, lists);
  }
  ts_tree_cursor_delete(&cursor);
  return lists;
}

}  // namespace kel::ast
