// Content types of memory nodes: detection from the text, the stored names
// ("natural_language", "code", "structured_data") and reading them back.
//
// Detection is deterministic and byte-exact: structured data by its
// brackets, a leading "---" or a majority of "name = value" / "name: value"
// lines; code by language markers (the later language wins ties) or by
// brace, parenthesis and keyword hints; everything else is natural language.
#pragma once

#include <string>
#include <string_view>

#include "memgine/memory_graph.h"

namespace kel::memgine {

ContentType detect_content_type(std::string_view text);

// Exactly "structured_data" and "code" (with an unknown language); anything else natural language.
ContentType content_type_from_str(std::string_view text);

// The content type a stored name stands for, given the stored text: the name
// keeps no language, so code gets back the one that detection finds in the
// text (as it did when the text was ingested), else an unknown language.
ContentType stored_content_type(std::string_view name, std::string_view text);

// The stored name; every language of code is "code", as is the byte 11.
const char* content_type_name(ContentType type);

}  // namespace kel::memgine
