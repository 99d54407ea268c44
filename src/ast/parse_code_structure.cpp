#include "ast/parse_code_structure.h"

#include <cstdint>
#include <limits>

#include "ast/dispatch.h"
#include "ast/grammars.h"

namespace kel::ast {
namespace {

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

// Hands the parser the whole remainder of the source from the requested offset in one piece,
// and an empty piece at or past the end.
const char* read_source(void* payload, std::uint32_t byte_index, TSPoint,
                        std::uint32_t* bytes_read) {
  const auto* source = static_cast<const std::string_view*>(payload);
  if (byte_index >= source->size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<std::uint32_t>(source->size() - byte_index);
  return source->data() + byte_index;
}

}  // namespace

TreePtr parse_tree(std::string_view source, CodeLanguage language) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar_of(language))) return nullptr;
  // Offsets past 32 bits would wrap and make the parser read the text again from its start.
  constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
  std::string_view visible = source.substr(0, kMaxBytes);
  TSInput input{&visible, read_source, TSInputEncodingUTF8, nullptr};
  return TreePtr(ts_parser_parse(parser.get(), nullptr, input));
}

std::optional<CodeStructure> parse_code_structure(std::string_view source, CodeLanguage language) {
  TreePtr tree = parse_tree(source, language);
  if (!tree) return std::nullopt;
  return dispatch_code_extractor(language, tree.get(), source);
}

}  // namespace kel::ast
