// Bash: top-level function definitions, variable assignments (plain or in a declaration command
// such as export), and scripts read in with "source" or "." as imports.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

// Finds the script a source command reads. The "argument" field is tried first; without it, the
// first word-like child after the command's name is taken, so `source lib.sh extra` gives lib.sh.
std::optional<std::string> source_argument(TSNode command, TSNode name, std::string_view source) {
  if (auto argument = field_text(command, "argument", source)) return argument;
  const std::string name_text = node_text(name, source);
  bool after_name = false;
  for (const TSNode child : Children(command)) {
    // Tested before the name comparison below, so the name itself is passed over: in `source
    // source` the first word sets the flag and the second is returned.
    if (after_name && has_kind_in(child, {"word", "string", "raw_string", "concatenation",
                                          "string_content", "simple_expansion"})) {
      return node_text(child, source);
    }
    if (node_text(child, source) == name_text) after_name = true;
  }
  return std::nullopt;
}

// Gives an import for `source` or `.` with an argument and nothing for other commands. Expansions
// are not evaluated, so a path containing a variable is reported as written.
std::optional<CodeImport> source_import(TSNode command, std::string_view source) {
  auto name = child_by_field(command, "name");
  if (!name) name = child_at(command, 0);
  if (!name) return std::nullopt;
  const std::string name_text = node_text(*name, source);
  if (name_text != "." && name_text != "source") return std::nullopt;
  const auto argument = source_argument(command, *name, source);
  if (!argument) return std::nullopt;
  const std::string_view path = unquoted(*argument);
  // An argument with nothing left after unquoting gives no import.
  if (path.empty()) return std::nullopt;
  return import_of(command, std::string(path));
}

// Takes the sibling list and an index instead of a bare node, because the doc comment is looked up
// among the siblings.
std::optional<CodeSymbol> bash_variable_symbol(const Children& siblings, std::size_t index,
                                               std::string_view source) {
  const TSNode node = siblings[index];
  const std::string text = node_text(node, source);
  std::string name;
  if (auto field = field_text(node, "name", source)) {
    name = std::move(*field);
  } else {
    // Without a name field, the text before the first `=` is the name: `COUNT=3` gives COUNT. If
    // there is no `=`, find returns npos and substr keeps the whole text.
    name = std::string(core::trim_white_space(std::string_view(text).substr(0, text.find('='))));
  }
  if (name.empty()) return std::nullopt;
  // A value that runs over several lines contributes just its first line to the signature.
  CodeSymbol symbol =
      symbol_of(node, std::move(name), std::string(first_line(text)), SymbolKind::Constant);
  symbol.doc_comment = collect_doc_comment(siblings, index, source);
  return symbol;
}

std::optional<CodeSymbol> function_symbol(const Children& siblings, std::size_t index,
                                          std::string_view source) {
  const TSNode node = siblings[index];
  // The "name" field or a child of one of the listed kinds supplies the name; a definition with
  // neither is dropped.
  auto name = field_or_child_text(node, "name", {"function_name", "identifier", "word"}, source);
  if (!name) return std::nullopt;
  CodeSymbol symbol =
      symbol_of(node, std::move(*name), std::string(first_line(node_text(node, source))),
                SymbolKind::Function);
  symbol.doc_comment = collect_doc_comment(siblings, index, source);
  return symbol;
}

// Each assignment of the command, signed with the command's first line.
void append_declared_variables(TSNode command, std::string_view source,
                               std::vector<CodeSymbol>& out) {
  const std::string signature(first_line(node_text(command, source)));
  const Children parts(command);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // `export PATH` holds no assignment and so adds nothing.
    if (!has_kind(parts[i], "variable_assignment")) continue;
    auto symbol = bash_variable_symbol(parts, i, source);
    if (!symbol) continue;
    // Replaces the assignment's own text: in `export A=1 B=2` both A and B are signed with the
    // whole command.
    symbol->signature = signature;
    out.push_back(std::move(*symbol));
  }
}

}  // namespace

// Looks at the root's direct children and does not descend, so an assignment inside an `if` is not
// reported. Results keep source order.
StructureLists extract_bash_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string_view kind = node_kind(nodes[i]);
    std::optional<CodeSymbol> symbol;
    if (kind == "command") {
      if (auto import = source_import(nodes[i], source))
        lists.imports.push_back(std::move(*import));
    } else if (kind == "function_definition") {
      symbol = function_symbol(nodes, i, source);
    } else if (kind == "variable_assignment") {
      symbol = bash_variable_symbol(nodes, i, source);
    } else if (kind == "declaration_command") {
      // One command can declare several variables, so they go straight into the list and `symbol`
      // stays empty.
      append_declared_variables(nodes[i], source, lists.symbols);
    }
    if (symbol) lists.symbols.push_back(std::move(*symbol));
  }
  return lists;
}

}  // namespace kel::ast
