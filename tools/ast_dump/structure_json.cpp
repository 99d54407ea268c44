/*
 * Turns a code structure into JSON by appending to one shared writer, with a function for each
 * kind of record. No intermediate tree is built, so the order of the statements is the order of
 * the output, and each object or array begun must be ended in the same function. Symbols nest
 * through recursion, while spans and optional texts go through common helpers.
 */
#include "structure_json.h"

namespace kel::ast {
namespace {

// Writes only a value, so the caller must have written the key just before. An empty text comes
// out as "" and stays distinct from an absent one.
void write_optional(json::Writer& writer, const std::optional<std::string>& text) {
  if (text) {
    writer.string(*text);
  } else {
    // The key is already out at this point; without a value the object would be malformed.
    writer.null();
  }
}

void write_span(json::Writer& writer, const SourceSpan& span) {
  writer.begin_object();
  writer.key("start_byte").u64(span.start_byte);
  writer.key("end_byte").u64(span.end_byte);
  writer.key("start_row").u64(span.start_row);
  writer.key("start_column").u64(span.start_column);
  writer.key("end_row").u64(span.end_row);
  writer.key("end_column").u64(span.end_column);
  writer.end_object();
}

void write_symbol(json::Writer& writer, const CodeSymbol& symbol) {
  writer.begin_object();
  writer.key("name").string(symbol.name);
  writer.key("signature").string(symbol.signature);
  writer.key("children").begin_array();
  // The recursion goes as deep as the symbols nest, and a symbol without children still gets an
  // empty array.
  for (const CodeSymbol& child : symbol.children) write_symbol(writer, child);
  writer.end_array();
  writer.key("doc_comment");
  write_optional(writer, symbol.doc_comment);
  writer.key("parent");
  write_optional(writer, symbol.parent);
  writer.key("span");
  write_span(writer, symbol.span);
  writer.key("kind").string(symbol_kind_name(symbol.kind));
  writer.end_object();
}

void write_import(json::Writer& writer, const CodeImport& import) {
  writer.begin_object();
  writer.key("path").string(import.path);
  writer.key("alias");
  write_optional(writer, import.alias);
  writer.key("span");
  write_span(writer, import.span);
  writer.end_object();
}

}  // namespace

void write_code_structure(json::Writer& writer, const CodeStructure& structure) {
  writer.begin_object();
  writer.key("symbols").begin_array();
  for (const CodeSymbol& symbol : structure.symbols) write_symbol(writer, symbol);
  writer.end_array();
  writer.key("imports").begin_array();
  for (const CodeImport& import : structure.imports) write_import(writer, import);
  writer.end_array();
  writer.key("language").string(code_language_name(structure.language));
  writer.end_object();
}

}  // namespace kel::ast
