// Fills the placeholders of a prompt template in one pass: each "{name}" of
// the given names is replaced by its text, which is not scanned again, so a
// filled text holding braces or placeholder names stays as it is. Every
// other brace of the template is literal.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kel::memgine {

using PromptSlot = std::pair<std::string_view, std::string_view>;  // "{name}", text

inline std::string fill_prompt(std::string_view text, std::initializer_list<PromptSlot> slots) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    if (text[at] == '{') {
      for (const auto& [name, value] : slots) {
        if (text.substr(at, name.size()) == name) {
          out += value;
          at += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

}  // namespace kel::memgine
