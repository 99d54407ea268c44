// Elixir: definitions are ordinary calls (def, defmodule, alias, ...), recognised by the called
// name. Modules hold their functions, structs and nested modules as children; use, alias,
// import and require calls anywhere are imports. Function bodies are not looked into.
#include <array>
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

using Module = std::optional<std::string>;

// Both visitors are declared ahead because they call each other: a node hands calls to the call
// visitor, which goes back to the node visitor for calls it does not recognise.
void visit_elixir_node(const Children& siblings, std::size_t index, std::string_view source,
                       const Module& module, StructureLists& lists);
void visit_elixir_call(const Children& siblings, std::size_t index, std::string_view source,
                       const Module& module, StructureLists& lists);

// Filters the children but passes on their original index, since the comment lookup works on the
// full sibling list.
void visit_children_of_kinds(TSNode node, std::initializer_list<std::string_view> kinds,
                             std::string_view source, const Module& module, StructureLists& lists) {
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (has_kind_in(children[i], kinds)) visit_elixir_node(children, i, source, module, lists);
  }
}

// Finds the called name in three places, in this order: the "target" field, a first child that is
// an atom or identifier, and the first word of the text. Blank results move on to the next. A
// remote call such as `Foo.bar(1)` has a dotted target and so matches no definition keyword.
std::string call_keyword(TSNode call, std::string_view text, std::string_view source) {
  if (const auto target = field_text(call, "target", source)) {
    // `keyword` is a view into `target`, which ends with this block, so a copy is returned.
    if (const std::string_view keyword = core::trim_white_space(*target); !keyword.empty())
      return std::string(keyword);
  }
  if (const auto first = child_at(call, 0)) {
    if (has_kind_in(*first, {"atom", "identifier"})) {
      const std::string first_text = node_text(*first, source);
      if (const std::string_view keyword = core::trim_white_space(first_text); !keyword.empty())
        return std::string(keyword);
    }
  }
  return std::string(first_word(text));
}

// Reads the name from the text between the keyword and the next space, newline, parenthesis or
// comma. In `defp add(a, b) do` the rest after the prefix is `add(a, b) do`, the parenthesis is at
// 3, and the name is `add`.
std::optional<std::string> elixir_def_name(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  // Each prefix ends in a space, so "def " cannot match the start of `defp x` and the order of the
  // four does not matter.
  constexpr std::array<std::string_view, 4> kPrefixes{"defmacrop ", "defmacro ", "defp ", "def "};
  for (std::string_view prefix : kPrefixes) {
    if (!trimmed.starts_with(prefix)) continue;
    const std::string_view rest = trimmed.substr(prefix.size());
    const std::size_t end = rest.find_first_of("\n (,");
    // The name needs a delimiter after it; text that ends right behind the name gives no result.
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view name = core::trim_white_space(rest.substr(0, end));
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

// Keeps what stands between the keyword and the first comma or newline, so options are dropped:
// `alias Foo.Bar, as: B` gives `Foo.Bar`. Without a delimiter the whole rest is used, and text
// without a known prefix comes back trimmed.
std::string import_path(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  constexpr std::array<std::string_view, 4> kPrefixes{"use ", "import ", "alias ", "require "};
  for (std::string_view prefix : kPrefixes) {
    if (!trimmed.starts_with(prefix)) continue;
    const std::string_view rest = trimmed.substr(prefix.size());
    return std::string(core::trim_white_space(rest.substr(0, rest.find_first_of(",\n"))));
  }
  return std::string(trimmed);
}

// Takes the first word of the first non-blank child after the keyword that is not the do block.
// For `defmodule A.B do` that is `A.B`. If the children do not show it, the name is cut from the
// text instead.
std::string module_name(TSNode call, std::string_view text, std::string_view source) {
  bool after_keyword = false;
  for (const TSNode child : Children(call)) {
    const std::string child_text = node_text(child, source);
    const std::string_view t = core::trim_white_space(child_text);
    if (t == "defmodule") {
      after_keyword = true;
    } else if (after_keyword && !has_kind(child, "do_block") && !t.empty() && t != "do") {
      return std::string(first_word(t));
    }
  }
  if (text.starts_with("defmodule ")) {
    // 10 is the length of "defmodule " with its space.
    const std::string_view rest = text.substr(10);
    const std::size_t end = rest.find_first_of(" \n");
    if (end != std::string_view::npos)
      return std::string(core::trim_white_space(rest.substr(0, end)));
  }
  // A placeholder keeps the module as a container, so its members still have a parent and are not
  // lost.
  return "?";
}

// Inside a module: calls are handed to the call handler; blocks, arguments, bodies and clauses
// are walked; of any other node only its call, do-block and body children are walked.
void walk_elixir_module_body(TSNode node, std::string_view source, const Module& module,
                             StructureLists& lists) {
  const NestingGuard guard;
  if (guard.too_deep()) return;
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const TSNode child = children[i];
    if (has_kind(child, "call")) {
      // The call goes on with its siblings and position, which the comment lookup needs.
      visit_elixir_call(children, i, source, module, lists);
    } else if (has_kind_in(child, {"do_block", "arguments", "body", "stab_clause"})) {
      walk_elixir_module_body(child, source, module, lists);
    } else {
      for (const TSNode grandchild : Children(child)) {
        if (has_kind_in(grandchild, {"call", "do_block", "body"}))
          walk_elixir_module_body(grandchild, source, module, lists);
      }
    }
  }
}

// Walks the module into lists of its own, then splits them: symbols become children, while imports
// rise to the caller's list. With nested modules this happens at each level, so imports from inner
// modules reach the outermost list.
CodeSymbol elixir_module_symbol(TSNode call, const std::string& text, std::string_view source,
                                StructureLists& lists) {
  const std::string name = module_name(call, text, source);
  StructureLists body;
  walk_elixir_module_body(call, source, name, body);
  lists.imports.insert(lists.imports.end(), body.imports.begin(), body.imports.end());
  CodeSymbol symbol = symbol_of(call, name, std::string(first_line(text)), SymbolKind::Module);
  symbol.children = std::move(body.symbols);
  return symbol;
}

// Chooses by the called name. Definitions of functions are not descended into, so calls in their
// bodies are neither symbols nor imports. `module` is empty outside a module and names the
// innermost one inside.
void visit_elixir_call(const Children& siblings, std::size_t index, std::string_view source,
                       const Module& module, StructureLists& lists) {
  const TSNode call = siblings[index];
  const std::string text = node_text(call, source);
  const std::string keyword = call_keyword(call, text, source);
  std::optional<CodeSymbol> symbol;
  if (keyword == "def" || keyword == "defp" || keyword == "defmacro" || keyword == "defmacrop") {
    if (auto name = elixir_def_name(text)) {
      symbol =
          symbol_of(call, std::move(*name), std::string(first_line(text)), SymbolKind::Function);
      symbol->parent = module;
    }
  } else if (keyword == "defmodule") {
    symbol = elixir_module_symbol(call, text, source, lists);
  } else if (keyword == "defstruct") {
    // A struct has no name of its own in Elixir and takes that of its module, so outside a module
    // there is nothing to report. `defstruct [:name]` in `defmodule User` gives a struct User as
    // child of the module User.
    if (!module) return;
    symbol = symbol_of(call, *module, std::string(first_line(text)), SymbolKind::Struct);
    symbol->parent = module;
  } else if (keyword == "use" || keyword == "alias" || keyword == "import" ||
             keyword == "require") {
    lists.imports.push_back(import_of(call, import_path(text)));
  } else {
    // Any other call may wrap definitions, for example an `if` with a do block around a `def`, so
    // its calls, blocks and arguments are searched under the same module.
    visit_children_of_kinds(call, {"call", "do_block", "arguments"}, source, module, lists);
  }
  // Imports, unrecognised calls and functions without a readable name leave no symbol behind.
  if (!symbol) return;
  symbol->doc_comment = collect_doc_comment(siblings, index, source);
  lists.symbols.push_back(std::move(*symbol));
}

// Descends through every kind of node until it meets a call, so definitions are found whatever
// groups them. Beyond the nesting limit the subtree is skipped and the rest of the walk goes on.
void visit_elixir_node(const Children& siblings, std::size_t index, std::string_view source,
                       const Module& module, StructureLists& lists) {
  const NestingGuard guard;
  if (guard.too_deep()) return;
  const TSNode node = siblings[index];
  if (has_kind(node, "call")) {
    visit_elixir_call(siblings, index, source, module, lists);
    return;
  }
  const Children children(node);
  for (std::size_t i = 0; i < children.size(); ++i)
    visit_elixir_node(children, i, source, module, lists);
}

}  // namespace

// Each top-level node is visited without a module, so functions found outside of one get no
// parent.
StructureLists extract_elixir_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  const Children nodes(root);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    visit_elixir_node(nodes, i, source, std::nullopt, lists);
  return lists;
}

}  // namespace kel::ast
