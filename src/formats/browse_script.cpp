#include "formats/browse_script.h"

namespace kel::formats {

// The variant index picks the name, so `names` must keep BrowseOp's order: ClickOp, index 2, gives
// "click".
std::string_view browse_op_name(const BrowseOp& op) {
  return json::TaggedTraits<BrowseOp>::names[op.index()];
}

}  // namespace kel::formats
