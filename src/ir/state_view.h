// StateView: the read-only view of state that preconditions are evaluated on.
//
// The live state store implements it (never reporting pending writes); the
// verifier's simulated state implements it with keys it knows are written but
// whose values it does not hold.
// Thread safety: as the implementation states.
#pragma once

#include <optional>
#include <string_view>

#include "core/json/value.h"

namespace kel::ir {

class StateView {
 public:
  virtual ~StateView() = default;
  // A copy of the value under the key, or none.
  virtual std::optional<json::Value> get(std::string_view key) const = 0;
  // Whether the key has a value (null counts).
  virtual bool exists(std::string_view key) const = 0;
  // Whether the key is known to be written without its value being held.
  virtual bool is_pending_write(std::string_view key) const = 0;
};

}  // namespace kel::ir
