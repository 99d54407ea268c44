#include "formats/browse_script.h"

namespace kel::formats {

std::string_view browse_op_name(const BrowseOp& op) { return json::TaggedTraits<BrowseOp>::names[op.index()]; }

json::ReadResult<BrowseScript> parse_browse_script_json(std::string_view text) {
  return json::read_text<BrowseScript>(text);
}

json::ReadStatus read_browse_script_json(json::Deserializer& de, BrowseScript& out) {
  return json::Codec<BrowseScript>::read(de, out);
}

json::ReadStatus read_session_ref_json(json::Deserializer& de, SessionRef& out) {
  return json::Codec<SessionRef>::read(de, out);
}

}  // namespace kel::formats
