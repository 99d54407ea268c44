// written_keys: the state keys one action writes, as verification counts
// them: the "key" parameter of a state_write when it is a JSON string, and
// every key of its expected effects, each key once, in that order.
// Thread safety: pure.
#pragma once

#include <string>
#include <vector>

#include "ir/actions.h"

namespace kel::verify {

std::vector<std::string> written_keys(const ir::Action& action);

}  // namespace kel::verify
