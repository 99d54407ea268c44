/*
 * Lists the keys an action writes, its own state_write key first, skipping an expected effect that
 * repeats that key.
 */
#include "verify/written_keys.h"

namespace kel::verify {

std::vector<std::string> written_keys(const ir::Action& action) {
  std::vector<std::string> keys;
  const std::string* own = action.state_write_key();
  if (own) keys.push_back(*own);
  for (const auto& entry : action.expected_effects) {
    if (own == nullptr || entry.first != *own) keys.push_back(entry.first);
  }
  return keys;
}

}  // namespace kel::verify
