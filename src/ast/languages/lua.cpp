// Lua: top-level functions (a dotted or colon name split into table and name), local
// functions, variables and assignments, and modules loaded with require (bound to a variable
// as alias). Leans on the statement text where the grammar offers no field.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/text_match.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

// Treats a field that is present but empty like a missing one, so the fallbacks in
// lua_function_name and lua_variable_name run in both cases.
std::optional<std::string> non_empty_field(TSNode node, std::string_view field,
                                           std::string_view source) {
  auto text = field_text(node, field, source);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Makes three attempts, from the most to the least reliable: the "name" field, the first child
// that looks like a name, and at last the text between the function keyword and the opening
// parenthesis. A dotted or colon name comes back whole; splitting it is left to declared_function.
std::optional<std::string> lua_function_name(TSNode node, std::string_view source) {
  if (auto name = non_empty_field(node, "name", source)) return name;
  for (const TSNode child : Children(node)) {
    if (has_kind_in(child, {"identifier", "IDENTIFIER"})) {
      std::string text = node_text(child, source);
      // An identifier node that merely holds a keyword is passed over, and the search goes on with
      // the next child.
      if (!text.empty() && text != "local" && text != "function") return text;
    } else if (has_kind_in(child, {"function_name", "function_name_field", "dot_index_expression",
                                   "method_index_expression"})) {
      return node_text(child, source);
    }
  }
  // The views below point into this string, so it has to stay a named local until the result is
  // copied out.
  const std::string text = node_text(node, source);
  // "local " has to go before "function ", because each prefix is matched at the start of what is
  // left. "local function greet(a)" becomes "function greet(a)", then "greet(a)", and the cut at
  // the parenthesis leaves "greet".
  const std::string_view rest =
      strip_prefix_once(strip_prefix_once(core::trim_white_space(text), "local "), "function ");
  const std::size_t paren = rest.find('(');
  if (paren == std::string_view::npos) return std::nullopt;
  const std::string_view name = core::trim_white_space(rest.substr(0, paren));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Takes the "name" field or else the first usable child. A variable_list gives its whole text, so
// several names come back as one string such as "a, b". With nullopt, append_binding falls back to
// lua_assignment_target.
std::optional<std::string> lua_variable_name(TSNode node, std::string_view source) {
  if (auto name = non_empty_field(node, "name", source)) return name;
  for (const TSNode child : Children(node)) {
    if (!has_kind_in(child, {"identifier", "variable_list"})) continue;
    const std::string text = node_text(child, source);
    const std::string_view trimmed = core::trim_white_space(text);
    if (!trimmed.empty() && trimmed != "local") return std::string(trimmed);
  }
  return std::nullopt;
}

// Returns what stands left of the first '=': "local x = a == b" gives "x", and "t.size = 2" gives
// "t.size". Text without an '=', such as "local x", has no target here.
std::optional<std::string> lua_assignment_target(std::string_view text) {
  const std::string_view rest = strip_prefix_once(core::trim_white_space(text), "local ");
  const std::size_t equals = rest.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view target = core::trim_white_space(rest.substr(0, equals));
  if (target.empty()) return std::nullopt;
  return std::string(target);
}

// The quoted module name of the first require in the text.
std::optional<std::string> lua_require_path(std::string_view text) {
  const std::size_t at = text.find("require");
  if (at == std::string_view::npos) return std::nullopt;
  // 7 is the length of "require", so the search for a quote starts right behind the word. The
  // parentheses are not needed: both require("json") and require "json" are read.
  const std::string_view rest = text.substr(at + 7);
  const std::size_t open = rest.find_first_of("\"'");
  if (open == std::string_view::npos) return std::nullopt;
  // The closing quote must be the same character as the opening one, so the other kind may occur
  // inside the name. For ("json") open is 1 and close is 6, and the 4 characters from index 2 are
  // json. A require of a variable has no quotes and yields nullopt.
  const std::size_t close = rest.find(rest[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(open + 1, close - open - 1));
}

// Splits the full name at its first and last separator. "M.add" becomes function "add" with parent
// "M", "M.sub:run" becomes method "run" with parent "M", and the middle part is dropped. Only a
// colon makes a method; a plain name has no parent.
std::optional<CodeSymbol> declared_function(TSNode node, std::string_view source) {
  auto full = lua_function_name(node, source);
  if (!full) return std::nullopt;
  const SymbolKind kind = core::contains(*full, ":") ? SymbolKind::Method : SymbolKind::Function;
  std::optional<std::string> parent;
  std::string name = *full;
  const std::size_t first = full->find_first_of(".:");
  if (first != std::string::npos) {
    parent = full->substr(0, first);
    name = full->substr(full->find_last_of(".:") + 1);
  }
  CodeSymbol symbol =
      symbol_of(node, std::move(name), text_before_field(node, "body", source), kind);
  symbol.parent = std::move(parent);
  return symbol;
}

// A declaration or assignment: a require bound to a name is an import; otherwise a function
// (its text holds the function keyword, and for declarations the end keyword) or a constant.
void append_binding(TSNode node, std::string_view source, bool is_declaration,
                    StructureLists& lists) {
  const std::string text = node_text(node, source);
  // Declarations try the child nodes first and then the text, while plain assignments go by the
  // text alone. The result may be empty: an import is then stored without an alias, but a symbol
  // is not stored at all.
  const auto target = [&]() {
    if (is_declaration) {
      if (auto name = lua_variable_name(node, source)) return name;
    }
    return lua_assignment_target(text);
  };
  if (core::contains(text, "require")) {
    if (auto path = lua_require_path(text)) {
      CodeImport import = import_of(node, std::move(*path));
      import.alias = target();
      lists.imports.push_back(std::move(import));
      return;
    }
  }
  // Text that mentions require without a quoted module name also arrives here and is recorded as a
  // symbol instead of an import.
  auto name = target();
  if (!name) return;
  const bool is_function =
      core::contains(text, "function") && (!is_declaration || core::contains(text, "end"));
  // Only the first line serves as signature, which keeps the body of a function literal or a long
  // table out of it.
  lists.symbols.push_back(symbol_of(node, std::move(*name), std::string(first_line(text)),
                                    is_function ? SymbolKind::Function : SymbolKind::Constant));
}

// The call itself must begin with require, so a require passed as an argument, as in
// print(require("x")), is not recorded. No alias is set, because nothing is bound to the result.
void append_call(TSNode node, std::string_view source, std::vector<CodeImport>& imports) {
  const std::string text = node_text(node, source);
  if (!core::trim_white_space(text).starts_with("require")) return;
  if (auto path = lua_require_path(text)) imports.push_back(import_of(node, std::move(*path)));
}

}  // namespace

// Looks at the direct children of the root only, so functions nested in other functions are not
// reported. Kinds that match no branch are skipped.
StructureLists extract_lua_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  for (const TSNode node : Children(root)) {
    const std::string_view kind = node_kind(node);
    if (kind == "function_declaration") {
      if (auto symbol = declared_function(node, source))
        lists.symbols.push_back(std::move(*symbol));
    } else if (kind == "local_function" || kind == "local_function_definition_statement") {
      // Unlike declared_function, this path neither splits the name nor sets a parent, and the
      // kind is fixed to Function.
      if (auto name = lua_function_name(node, source)) {
        lists.symbols.push_back(symbol_of(
            node, std::move(*name), text_before_field(node, "body", source), SymbolKind::Function));
      }
    } else if (kind == "variable_declaration" || kind == "local_variable_declaration") {
      append_binding(node, source, true, lists);
    } else if (kind == "assignment" || kind == "assignment_statement") {
      append_binding(node, source, false, lists);
    } else if (kind == "function_call" || kind == "function_call_statement") {
      append_call(node, source, lists.imports);
    } else if (kind == "expression_statement") {
      // Here the call sits one level deeper, inside its statement, so the children are searched
      // for it.
      for (const TSNode call : Children(node)) {
        if (has_kind_in(call, {"function_call", "function_call_statement"}))
          append_call(call, source, lists.imports);
      }
    }
  }
  return lists;
}

}  // namespace kel::ast
