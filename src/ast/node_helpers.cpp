/*
 * Turns tree-sitter nodes into the text, spans, symbols and imports that the language extractors
 * collect. Node text goes through source_view, which clamps the byte range and yields an empty
 * view for invalid UTF-8, so empty text does not prove an empty node. Short child searches share
 * one cursor per thread, while Children copies the nodes out so that callers can recurse as they
 * loop. An extractor usually builds a symbol with symbol_of and then lets append_member add its
 * documentation and parent.
 */
#include "ast/node_helpers.h"

#include <algorithm>
#include <cstring>

#include "ast/languages/text_rules.h"
#include "core/unicode.h"
#include "core/utf8.h"

namespace kel::ast {
namespace {

// Number of NestingGuard objects alive on this thread. All guarded walks share it, so a walk
// started inside another continues the count instead of starting from zero.
thread_local int nesting_depth = 0;

// One cursor per thread, reset for each short walk over a node's children, so that such a walk
// allocates nothing. No walk that uses it starts another before it ends.
class ThreadCursor {
 public:
  // The cursor owns memory inside tree-sitter, and only after the first use is there anything to
  // delete.
  ~ThreadCursor() {
    if (used_) ts_tree_cursor_delete(&cursor_);
  }
  // The first call creates the cursor and later ones reset it, which reuses its memory. The
  // reference always leads to the same cursor, so another call moves it away from the earlier
  // node.
  TSTreeCursor& at(TSNode node) {
    if (used_) {
      ts_tree_cursor_reset(&cursor_, node);
    } else {
      cursor_ = ts_tree_cursor_new(node);
      used_ = true;
    }
    return cursor_;
  }

 private:
  TSTreeCursor cursor_{};
  bool used_ = false;
};

TSTreeCursor& cursor_at(TSNode node) {
  thread_local ThreadCursor cursor;
  return cursor.at(node);
}

bool is_comment_kind(std::string_view kind) {
  return kind == "comment" || kind == "line_comment" || kind == "block_comment";
}

bool is_documentation(std::string_view text) {
  return text.size() >= 3 &&
         (text.starts_with("///") || text.starts_with("/**") || text.starts_with("## "));
}

}  // namespace

// Copies all children, keyword and punctuation tokens included, in source order. The shared cursor
// is free again when the constructor returns, so loops over the result may call any other helper.
Children::Children(TSNode parent) {
  nodes_.reserve(ts_node_child_count(parent));
  TSTreeCursor& cursor = cursor_at(parent);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      nodes_.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

NestingGuard::NestingGuard() {
  // Counts itself even when the limit is passed; the destructor runs on every way out, so the
  // count stays balanced.
  ++nesting_depth;
}
NestingGuard::~NestingGuard() {
  --nesting_depth;
}
bool NestingGuard::too_deep() const {
  // The guard counts itself, so exactly kMaxNesting nested guards are accepted and the next one is
  // refused.
  return nesting_depth > kMaxNesting;
}

std::string_view node_kind(TSNode node) {
  return ts_node_type(node);
}

// Compares without measuring the kind name first: most comparisons fail on the first bytes.
bool has_kind(TSNode node, std::string_view kind) {
  const char* type = ts_node_type(node);
  // Equal leading bytes are not enough: "class" matches the start of "class_body", but the byte
  // after it is "_" and not the terminator. That byte is read only after a full match, so it lies
  // within the type name.
  return std::strncmp(type, kind.data(), kind.size()) == 0 && type[kind.size()] == '\0';
}

bool has_kind_in(TSNode node, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), node_kind(node)) != kinds.end();
}

std::optional<TSNode> child_by_field(TSNode node, std::string_view field) {
  TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  // Tree-sitter reports a missing child as a null node; this turns it into nullopt so that callers
  // need not test for it.
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// Finds both children in one pass by resolving the field names to ids first. When a field occurs
// several times, its first child is kept.
FieldPair children_in_fields(TSNode node, std::string_view first, std::string_view second) {
  const TSLanguage* language = ts_node_language(node);
  const TSFieldId first_id = ts_language_field_id_for_name(
      language, first.data(), static_cast<std::uint32_t>(first.size()));
  const TSFieldId second_id = ts_language_field_id_for_name(
      language, second.data(), static_cast<std::uint32_t>(second.size()));
  FieldPair found;
  TSTreeCursor& cursor = cursor_at(node);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return found;
  do {
    const TSFieldId field = ts_tree_cursor_current_field_id(&cursor);
    // Zero marks a child without a field, and is also the id returned for a name the grammar
    // lacks. Skipping it keeps such a name from matching unnamed children. The continue still runs
    // the loop condition, which moves the cursor on.
    if (field == 0) continue;
    if (field == first_id && !found.first) found.first = ts_tree_cursor_current_node(&cursor);
    if (field == second_id && !found.second) found.second = ts_tree_cursor_current_node(&cursor);
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
  return found;
}

std::string_view source_view(std::string_view source, std::uint32_t start, std::uint32_t end) {
  // A tree always lies within its own source; the clamp only keeps a damaged tree harmless.
  const std::size_t from = std::min<std::size_t>(start, source.size());
  // Using from as the lower bound keeps the length from wrapping below zero. With a source of 10
  // bytes, a range of 12 to 15 becomes 10 to 10, which is empty.
  const std::size_t to = std::clamp<std::size_t>(end, from, source.size());
  const std::string_view bytes = source.substr(from, to - from);
  if (!core::is_valid_utf8(bytes)) return {};
  return bytes;
}

std::string_view node_view(TSNode node, std::string_view source) {
  return source_view(source, ts_node_start_byte(node), ts_node_end_byte(node));
}

std::string node_text(TSNode node, std::string_view source) {
  return std::string(node_view(node, source));
}

// Byte offsets and points come straight from tree-sitter: rows and columns count from zero,
// columns are in bytes, and the end is exclusive.
SourceSpan node_span(TSNode node) {
  const TSPoint start = ts_node_start_point(node);
  const TSPoint end = ts_node_end_point(node);
  return SourceSpan{ts_node_start_byte(node),
                    ts_node_end_byte(node),
                    start.row,
                    start.column,
                    end.row,
                    end.column};
}

std::optional<std::string> field_text(TSNode node, std::string_view field,
                                      std::string_view source) {
  const auto child = child_by_field(node, field);
  // nullopt means only that the field is absent; a field whose bytes are not valid UTF-8 gives an
  // empty string instead.
  if (!child) return std::nullopt;
  return node_text(*child, source);
}

// Takes everything from the start of the node up to the child, trimmed: for "fn f() { }" with the
// block as child this is "fn f()".
std::string header_before(TSNode node, TSNode child, std::string_view source) {
  return std::string(core::trim_white_space(
      source_view(source, ts_node_start_byte(node), ts_node_start_byte(child))));
}

std::string text_before_field(TSNode node, std::string_view field, std::string_view source) {
  const auto child = child_by_field(node, field);
  if (!child) return node_text(node, source);
  return header_before(node, *child, source);
}

// Without a body the text is a plain declaration, so its closing semicolons go: "void f();"
// becomes "void f()".
std::string header_or_statement(TSNode node, std::optional<TSNode> body, std::string_view source) {
  if (body) return header_before(node, *body, source);
  return std::string(without_trailing_semicolons(node_text(node, source)));
}

std::string first_line_of(TSNode node, std::string_view source) {
  return std::string(core::trim_white_space(first_line(node_text(node, source))));
}

// Walks backwards from the item through its siblings. Decorators and attributes are passed over,
// so documentation above them still counts; any other node or an ordinary comment ends the run.
// Blank lines have no node and do not break it.
std::optional<std::string> collect_doc_comment(const Children& siblings, std::size_t index,
                                               std::string_view source) {
  std::vector<std::string> taken;
  // Compares before decrementing, so the first sibling looked at is index - 1 and the unsigned
  // counter ends cleanly at zero.
  for (std::size_t i = index; i-- > 0;) {
    const std::string_view kind = node_kind(siblings[i]);
    if (kind == "decorator" || kind == "attribute_item") continue;
    if (!is_comment_kind(kind)) break;
    std::string text = node_text(siblings[i], source);
    if (!is_documentation(text)) break;
    taken.push_back(std::move(text));
  }
  if (taken.empty()) return std::nullopt;
  std::string joined;
  // The comments were taken nearest first, so they are joined in reverse to restore source order,
  // one line feed between them.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (!joined.empty()) joined += '\n';
    joined += *it;
  }
  return joined;
}

// The first child in source order that has one of the kinds wins; the order of the kinds has no
// influence. Leaving the loop early is fine because the next user resets the cursor.
std::optional<TSNode> find_child_of_kinds(TSNode node,
                                          std::initializer_list<std::string_view> kinds) {
  TSTreeCursor& cursor = cursor_at(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (has_kind_in(child, kinds)) return child;
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  return std::nullopt;
}

std::optional<TSNode> child_at(TSNode node, std::uint32_t index) {
  if (index >= ts_node_child_count(node)) return std::nullopt;
  return ts_node_child(node, index);
}

std::optional<TSNode> find_child_by_kind(TSNode node, std::string_view kind) {
  return find_child_of_kinds(node, {kind});
}

std::optional<std::string> child_text_of_kind(TSNode node, std::string_view kind,
                                              std::string_view source) {
  const auto child = find_child_by_kind(node, kind);
  if (!child) return std::nullopt;
  return node_text(*child, source);
}

std::optional<std::string> first_identifier_text(TSNode node, std::string_view source) {
  return child_text_of_kind(node, "identifier", source);
}

std::optional<std::string> first_child_text_of_kinds(TSNode node,
                                                     std::initializer_list<std::string_view> kinds,
                                                     std::string_view source) {
  for (const TSNode child : Children(node)) {
    if (!has_kind_in(child, kinds)) continue;
    std::string text = node_text(child, source);
    // Empty text moves the search on to the next match, unlike child_text_of_kind, which settles
    // for the first child of its kind.
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> field_or_child_text(TSNode node, std::string_view field,
                                               std::initializer_list<std::string_view> kinds,
                                               std::string_view source) {
  // A field that is present wins even when its text is empty; the kinds are tried only when it is
  // absent.
  if (auto text = field_text(node, field, source)) return text;
  const auto child = find_child_of_kinds(node, kinds);
  if (!child) return std::nullopt;
  return node_text(*child, source);
}

// The index must be the position of the symbol's own node among the siblings, or it would receive
// another item's documentation.
void append_member(CodeSymbol symbol, const Children& siblings, std::size_t index,
                   std::string_view source, const std::optional<std::string>& parent,
                   std::vector<CodeSymbol>& out) {
  symbol.doc_comment = collect_doc_comment(siblings, index, source);
  symbol.parent = parent;
  out.push_back(std::move(symbol));
}

// Serves a declaration that yields several symbols: the documentation is collected once and each
// of them gets a copy, with the same parent.
void append_members(std::vector<CodeSymbol> symbols, const Children& siblings, std::size_t index,
                    std::string_view source, const std::optional<std::string>& parent,
                    std::vector<CodeSymbol>& out) {
  if (symbols.empty()) return;
  const std::optional<std::string> doc = collect_doc_comment(siblings, index, source);
  for (CodeSymbol& symbol : symbols) {
    symbol.doc_comment = doc;
    symbol.parent = parent;
    out.push_back(std::move(symbol));
  }
}

// Documentation, parent and children are left unset for the caller to fill in.
CodeSymbol symbol_of(TSNode node, std::string name, std::string signature, SymbolKind kind) {
  CodeSymbol symbol;
  symbol.name = std::move(name);
  symbol.signature = std::move(signature);
  symbol.span = node_span(node);
  symbol.kind = kind;
  return symbol;
}

CodeImport import_of(TSNode node, std::string path) {
  // The alias starts out absent; an extractor that finds one sets it afterwards.
  return CodeImport{std::move(path), std::nullopt, node_span(node)};
}

}  // namespace kel::ast
