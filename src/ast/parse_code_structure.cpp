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

// How much work a parse may take. The parser reports its progress once per hundred operations.
// Error recovery in some grammars can go round in circles on hostile text (739 bytes of Kotlin
// kept one position while the parse stack grew past 2 GB), so a parse stops when it stays at one
// position for more reports than it took to get there, plus 100 (real sources: at most 6 reports
// at one position while parsing; once finished, the parser balances the tree without moving, for
// less than it took to build it), or when it takes more than a thousand reports plus one per byte
// in all (real sources: about one per ten bytes).
struct ParseBudget {
  std::uint64_t max_reports;
  std::uint64_t reports = 0;
  std::uint64_t reports_before_position = 0;
  std::uint32_t position = 0;
};

bool stop_when_budget_spent(TSParseState* state) {
  auto* budget = static_cast<ParseBudget*>(state->payload);
  if (state->current_byte_offset != budget->position) {
    budget->position = state->current_byte_offset;
    budget->reports_before_position = budget->reports;
  }
  ++budget->reports;
  const std::uint64_t at_position = budget->reports - budget->reports_before_position;
  return budget->reports > budget->max_reports ||
         at_position > budget->reports_before_position + 100;
}

}  // namespace

TreePtr parse_tree(std::string_view source, CodeLanguage language) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar_of(language))) return nullptr;
  // Offsets past 32 bits would wrap and make the parser read the text again from its start.
  constexpr std::size_t kMaxBytes = std::numeric_limits<std::uint32_t>::max();
  std::string_view visible = source.substr(0, kMaxBytes);
  TSInput input{&visible, read_source, TSInputEncodingUTF8, nullptr};
  ParseBudget budget{1000 + visible.size()};
  TSParseOptions options{&budget, stop_when_budget_spent};
  return TreePtr(ts_parser_parse_with_options(parser.get(), nullptr, input, options));
}

std::optional<CodeStructure> parse_code_structure(std::string_view source, CodeLanguage language) {
  TreePtr tree = parse_tree(source, language);
  if (!tree) return std::nullopt;
  return dispatch_code_extractor(language, tree.get(), source);
}

}  // namespace kel::ast
