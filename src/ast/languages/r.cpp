// R: assignments at top level (of a function literal: a function named by the target; of
// anything else: a constant), bare function literals, and calls of library, require and source
// as imports.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"

namespace kel::ast {
namespace {

// The value an argument offers: its last child that is not punctuation.
std::string argument_value(TSNode argument, std::string_view source) {
  std::string value;
  for (const TSNode part : Children(argument)) {
    if (!has_kind_in(part, {"(", ")", "="})) value = node_text(part, source);
  }
  return value;
}

// Appends the first non-empty argument of a library, require or source call as an import.
bool r_import_call(TSNode call, std::string_view source, std::vector<CodeImport>& imports) {
  auto callee = child_by_field(call, "function");
  if (!callee) callee = child_at(call, 0);
  if (!callee) return false;
  const std::string name = node_text(*callee, source);
  if (name != "library" && name != "require" && name != "source") return false;
  auto arguments = child_by_field(call, "arguments");
  if (!arguments) arguments = find_child_by_kind(call, "arguments");
  if (!arguments) return false;
  for (const TSNode child : Children(*arguments)) {
    // The grammar names its separators "comma"; they are punctuation like the parentheses.
    if (has_kind_in(child, {"(", ")", ",", "comma"})) continue;
    const std::string offered =
        has_kind(child, "argument") ? argument_value(child, source) : node_text(child, source);
    const std::string_view path = unquoted(offered);
    if (path.empty()) continue;
    imports.push_back(import_of(call, std::string(path)));
    return true;
  }
  return false;
}

// The parameter list of a function literal as written; on a damaged tree without one, the first
// parenthesised part of its text.
std::string r_parameters_text(TSNode definition, std::string_view source) {
  if (auto parameters = field_text(definition, "parameters", source)) return std::move(*parameters);
  if (const auto parameters =
          find_child_of_kinds(definition, {"parameters", "formal_parameters"})) {
    return node_text(*parameters, source);
  }
  return std::string(first_parenthesised(node_text(definition, source)));
}

struct Assignment {
  TSNode node;
  std::optional<TSNode> target;
  std::optional<TSNode> value;
  std::string operator_text;
};

void append_assignment(const Assignment& a, std::string_view source, bool check_import_call,
                       StructureLists& lists) {
  if (!a.target || !a.value) return;
  std::string name = node_text(*a.target, source);
  if (name.empty()) return;
  if (has_kind(*a.value, "function_definition")) {
    std::string signature =
        name + " " + a.operator_text + " function" + r_parameters_text(*a.value, source);
    lists.symbols.push_back(
        symbol_of(a.node, std::move(name), std::move(signature), SymbolKind::Function));
    return;
  }
  std::vector<CodeImport> scratch;
  if (check_import_call && has_kind(*a.value, "call") && r_import_call(*a.value, source, scratch))
    return;
  lists.symbols.push_back(symbol_of(a.node, std::move(name),
                                    std::string(first_line(node_text(a.node, source))),
                                    SymbolKind::Constant));
}

void append_binary_operator(TSNode node, std::string_view source, StructureLists& lists) {
  const auto op = child_at(node, 1);
  if (!op) return;
  const std::string text = node_text(*op, source);
  Assignment a{node, child_at(node, 0), child_at(node, 2), text};
  if (text == "->" || text == "->>") {
    std::swap(a.target, a.value);
  } else if (text != "=" && text != "<-" && text != "<<-") {
    return;
  }
  append_assignment(a, source, true, lists);
}

// The assignment kinds of older grammars; their function signatures always read "<-".
void append_older_assignment(TSNode node, std::string_view source, StructureLists& lists) {
  const std::uint32_t count = ts_node_child_count(node);
  const auto first = child_at(node, 0);
  const auto last = count > 0 ? child_at(node, count - 1) : first;
  Assignment a{node, first, last, "<-"};
  if (has_kind(node, "right_assignment")) std::swap(a.target, a.value);
  append_assignment(a, source, false, lists);
}

}  // namespace

StructureLists extract_r_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const TSNode node = nodes[i];
    const std::size_t symbol_count = lists.symbols.size();
    if (has_kind(node, "call")) {
      r_import_call(node, source, lists.imports);
    } else if (has_kind(node, "binary_operator")) {
      append_binary_operator(node, source, lists);
    } else if (has_kind_in(node, {"left_assignment", "equals_assignment", "super_assignment",
                                  "right_assignment"})) {
      append_older_assignment(node, source, lists);
    } else if (has_kind(node, "function_definition")) {
      lists.symbols.push_back(symbol_of(node, "<anonymous>",
                                        std::string(first_line(node_text(node, source))),
                                        SymbolKind::Function));
    }
    if (lists.symbols.size() > symbol_count)
      lists.symbols.back().doc_comment = collect_doc_comment(nodes, i, source);
  }
  return lists;
}

}  // namespace kel::ast
