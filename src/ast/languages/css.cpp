// CSS: the class and id selectors of top-level rules as constants, media blocks as modules named
// by their header, keyframes as functions, and import rules with the path read out of url(...)
// or a quoted string.
#include <string_view>

#include "ast/languages/extractors.h"
#include "ast/languages/text_rules.h"
#include "core/unicode.h"

namespace kel::ast {
namespace {

// Splits the selector list at its commas and keeps the pieces that begin with a class or id. `h1,
// .a, #b:hover` gives `.a` and `#b:hover`; the prefix and whatever follows the first name stay in
// the symbol's name.
void append_selectors(TSNode rule_set, std::string_view source, std::vector<CodeSymbol>& out) {
  for (const TSNode selectors : Children(rule_set)) {
    if (!has_kind(selectors, "selectors")) continue;
    // `rest` and `piece` are views into this string, so it has to live as long as the loop.
    const std::string text = node_text(selectors, source);
    std::string_view rest = text;
    while (true) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = core::trim_white_space(rest.substr(0, comma));
      if (!piece.empty() && (piece.front() == '.' || piece.front() == '#')) {
        out.push_back(
            symbol_of(rule_set, std::string(piece), std::string(piece), SymbolKind::Constant));
      }
      // The last piece has no comma after it. substr with npos has already taken all that
      // remained, so the test comes after the piece is handled, not before.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// For `@media (min-width: 600px) { ... }` both name and signature are `@media (min-width: 600px)`.
// The rules inside the block are not visited.
CodeSymbol media_symbol(TSNode node, std::string_view source) {
  const std::string text = node_text(node, source);
  const std::size_t brace = text.find('{');
  std::string header =
      brace == std::string::npos
          ? text
          : std::string(core::trim_white_space(std::string_view(text).substr(0, brace)));
  return symbol_of(node, header, header, SymbolKind::Module);
}

// The text between the first two occurrences of `quote`.
std::optional<std::string_view> quoted(std::string_view text, char quote) {
  const std::size_t open = text.find(quote);
  if (open == std::string_view::npos) return std::nullopt;
  // The search starts one past the opening quote, or it would find the same quote again. An empty
  // pair of quotes gives an empty view, which differs from no result.
  const std::size_t close = text.find(quote, open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

// Tries url(...) first, then double quotes, then single quotes, and falls back to the whole text.
// `@import url("a.css") screen;` gives `a.css`: the opening quote is skipped and the path ends at
// the next quote or closing parenthesis, which also covers `url(a.css)`.
std::string import_path(std::string_view text) {
  if (const std::size_t url = text.find("url("); url != std::string_view::npos) {
    std::string_view rest = text.substr(url + 4);
    while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of("\"')");
    // A url( that is never closed falls through to the quote searches below.
    if (end != std::string_view::npos) return std::string(rest.substr(0, end));
  }
  if (const auto path = quoted(text, '"')) return std::string(*path);
  if (const auto path = quoted(text, '\'')) return std::string(*path);
  return std::string(text);
}

}  // namespace

// Looks at the direct children of the root only, in source order. Node kinds without a branch add
// nothing.
StructureLists extract_css_structure(TSNode root, std::string_view source) {
  StructureLists lists;
  for (const TSNode node : Children(root)) {
    const std::string_view kind = node_kind(node);
    if (kind == "rule_set") {
      append_selectors(node, source, lists.symbols);
    } else if (kind == "media_statement") {
      lists.symbols.push_back(media_symbol(node, source));
    } else if (kind == "keyframes_statement") {
      // The name is stored bare and the signature with its keyword: `spin` and `@keyframes spin`.
      // A block without a name gives no symbol.
      if (auto name = child_text_of_kind(node, "keyframes_name", source)) {
        lists.symbols.push_back(
            symbol_of(node, *name, "@keyframes " + *name, SymbolKind::Function));
      }
    } else if (kind == "import_statement") {
      lists.imports.push_back(import_of(node, import_path(node_text(node, source))));
    }
  }
  return lists;
}

}  // namespace kel::ast
