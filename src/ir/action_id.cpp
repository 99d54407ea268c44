/*
 * Forwards to the core id maker; unqualified, the call would recurse.
 */
#include "core/ids.h"
#include "ir/actions.h"

namespace kel::ir {

std::string new_action_id() {
  return core::new_action_id();
}

}  // namespace kel::ir
