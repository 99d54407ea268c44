#include "ir/dag.h"

#include <algorithm>
#include <memory_resource>
#include <string_view>
#include <unordered_map>

namespace kel::ir {
namespace {

// The key tables live only for one computation: their nodes come from one
// arena, released at once.
using KeyIndex = std::pmr::unordered_map<std::string_view, std::size_t>;

// Each key written (state_write key or expected effect) maps to its highest
// writer; empty when no action has state dependencies, the one use of it.
KeyIndex last_writers(const std::vector<Action>& actions, std::pmr::memory_resource* arena) {
  KeyIndex writers(arena);
  const bool needed = std::any_of(actions.begin(), actions.end(),
                                  [](const Action& a) { return !a.state_dependencies.empty(); });
  if (!needed) return writers;
  writers.reserve(actions.size());
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (const std::string* key = actions[i].state_write_key()) writers[*key] = i;
    for (const auto& effect : actions[i].expected_effects) writers[effect.first] = i;
  }
  return writers;
}

}  // namespace

std::vector<std::vector<std::size_t>> compute_execution_levels(const std::vector<Action>& actions) {
  std::pmr::monotonic_buffer_resource arena;
  const KeyIndex writers = last_writers(actions, &arena);
  // The latest earlier state_write of each key: it depends on all before it,
  // so its level bounds theirs.
  KeyIndex latest_state_write(&arena);
  latest_state_write.reserve(actions.size());
  std::vector<std::size_t> level(actions.size(), 0);
  std::size_t level_count = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    std::size_t lowest = 0;  // the lowest level this action may take
    for (const std::string& key : actions[i].state_dependencies) {
      auto w = writers.find(key);
      if (w != writers.end() && w->second < i) lowest = std::max(lowest, level[w->second] + 1);
    }
    if (const std::string* key = actions[i].state_write_key()) {
      auto [earlier, fresh] = latest_state_write.try_emplace(*key, i);
      if (!fresh) {
        lowest = std::max(lowest, level[earlier->second] + 1);
        earlier->second = i;
      }
    }
    level[i] = lowest;
    level_count = std::max(level_count, lowest + 1);
  }
  std::vector<std::vector<std::size_t>> levels(level_count);
  for (std::size_t i = 0; i < actions.size(); ++i) levels[level[i]].push_back(i);
  return levels;
}

}  // namespace kel::ir
