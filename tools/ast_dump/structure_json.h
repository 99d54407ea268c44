// The JSON form of a CodeStructure: each record with its own field names in declaration order,
// optional texts as null when absent, enumerations by their names ("Rust", "Function").
#pragma once

#include "ast/code_structure.h"
#include "core/json/writer.h"

namespace kel::ast {

void write_code_structure(json::Writer& writer, const CodeStructure& structure);

}  // namespace kel::ast
