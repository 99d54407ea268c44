// evaluate_precondition: decides one Precondition against a StateView.
//
// Returns none when the precondition holds, otherwise the message saying why
// not; it never fails and changes nothing. Keys and operators are inserted in
// messages as they are, values as compact JSON. Equality is strict (1 and 1.0
// differ); ordering compares numbers as 64-bit floats.
// Thread safety: pure, over a view that is itself safe to read.
#pragma once

#include <optional>
#include <string>

#include "ir/actions.h"
#include "ir/state_view.h"

namespace kel::ir {

std::optional<std::string> evaluate_precondition(const Precondition& pre, const StateView& state);

}  // namespace kel::ir
