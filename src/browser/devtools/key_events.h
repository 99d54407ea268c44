// KeyEvents: the "Input.dispatchKeyEvent" parameters that make the browser
// act on a key as on a person's key press.
//
// A key is named as DOM `KeyboardEvent.key` names it ("Enter", "ArrowDown",
// "a", " "). The browser edits, moves the caret, submits and types only for
// key events that carry the physical key (`code`), the Windows virtual-key
// code (the page's `keyCode`) and, for a key that types, its "text". The
// table knows the keys that edit, move and submit (Enter, Tab, Backspace,
// Delete, Escape, the arrows, Home, End, PageUp, PageDown, Insert, F1 to F12),
// the space bar, letters and digits; any other single character types itself
// without a code. A name outside the table goes out as the key alone.
//
// With Control, Alt or Meta held a key types nothing, so the page and the
// browser see a shortcut (Control and "a" selects a field's text). Shift
// alone keeps the text, so Shift and Enter still break a line in a text
// area; Shift and a lower-case letter type its capital.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kel::browser::devtools {

// The protocol's "modifiers" bits.
inline constexpr int kAltBit = 1;
inline constexpr int kControlBit = 2;
inline constexpr int kMetaBit = 4;
inline constexpr int kShiftBit = 8;

// One key as the protocol describes it; empty or zero members are not sent.
struct KeyStroke {
  std::string key;
  std::string code;
  int windows_virtual_key_code = 0;
  std::string text;  // what the key types
};

// The stroke of the key named `key` with the modifier bits held.
KeyStroke key_stroke(std::string_view key, int modifiers);

// The parameters of the stroke's "keyDown" (with its text) or "keyUp".
nlohmann::json key_event(const KeyStroke& stroke, int modifiers, bool down);

}  // namespace kel::browser::devtools
