// The definitions of the seven built-in tools, as a model reads them.
//
// Each constructor builds a fresh, independent ToolSchema; the texts are part
// of the system's interface to models and are reproduced exactly.
// Thread safety: pure.
#pragma once

#include "ir/tool_schema.h"

namespace kel::ir {

ToolSchema read_file_tool_schema();
ToolSchema list_dir_tool_schema();
ToolSchema find_files_tool_schema();
ToolSchema grep_files_tool_schema();
ToolSchema calculate_tool_schema();
ToolSchema write_file_tool_schema();
ToolSchema edit_file_tool_schema();

}  // namespace kel::ir
