/*
 * Turns a DOM key name and modifier bits into the parameters of a key event. key_stroke looks the
 * name up in the table, falls back to a single character or a bare name, then applies the
 * modifiers to the text; key_event writes the resulting stroke as JSON, once for the press and
 * once for the release. No state is kept between calls.
 */
#include "browser/devtools/key_events.h"

#include "core/ascii.h"
#include "core/unicode.h"

namespace kel::browser::devtools {

namespace {

struct NamedKey {
  std::string_view key;
  std::string_view code;
  int windows_virtual_key_code;
  std::string_view text;
};

// DOM `key` and `code` values with their Windows virtual-key codes.
constexpr NamedKey kNamedKeys[] = {
    {"Enter", "Enter", 13, "\r"},
    {"Tab", "Tab", 9, "\t"},
    {" ", "Space", 32, " "},
    {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},
    {"Escape", "Escape", 27, ""},
    {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowRight", "ArrowRight", 39, ""},
    {"ArrowDown", "ArrowDown", 40, ""},
    {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},
    {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},
    {"Insert", "Insert", 45, ""},
    {"F1", "F1", 112, ""},
    {"F2", "F2", 113, ""},
    {"F3", "F3", 114, ""},
    {"F4", "F4", 115, ""},
    {"F5", "F5", 116, ""},
    {"F6", "F6", 117, ""},
    {"F7", "F7", 118, ""},
    {"F8", "F8", 119, ""},
    {"F9", "F9", 120, ""},
    {"F10", "F10", 121, ""},
    {"F11", "F11", 122, ""},
    {"F12", "F12", 123, ""},
};

// A single character types itself; letters are the keys KeyA to KeyZ and
// digits Digit0 to Digit9, with the virtual-key codes of the capital letter
// and of the digit.
KeyStroke character_stroke(std::string_view key) {
  // Starts as a key that types itself without a code; multi-byte characters and punctuation leave
  // in this form.
  KeyStroke stroke{std::string(key), {}, 0, std::string(key)};
  if (key.size() != 1 || !core::is_ascii_alnum(key[0])) return stroke;
  const char c = core::ascii_upper(key[0]);
  stroke.code = (core::is_ascii_alpha(c) ? "Key" : "Digit") + std::string(1, c);
  // The character value serves as the key code: "a" becomes KeyA with 65, and "7" becomes Digit7
  // with 55.
  stroke.windows_virtual_key_code = c;
  return stroke;
}

KeyStroke unmodified_stroke(std::string_view key) {
  for (const NamedKey& named : kNamedKeys)
    if (named.key == key)
      return {std::string(key), std::string(named.code), named.windows_virtual_key_code,
              std::string(named.text)};
  if (!key.empty()) {
    const core::Utf8Step first = core::decode_utf8_at(key, 0);
    // True only when one character fills the whole name: "é" passes although it is two bytes long,
    // while an unlisted name such as "Foo" fails and gets no text.
    if (first.valid && first.length == key.size()) return character_stroke(key);
  }
  return {std::string(key), {}, 0, {}};
}

}  // namespace

KeyStroke key_stroke(std::string_view key, int modifiers) {
  KeyStroke stroke = unmodified_stroke(key);
  if (modifiers & (kAltBit | kControlBit | kMetaBit)) {
    stroke.text.clear();
  } else if ((modifiers & kShiftBit) && stroke.text.size() == 1 &&
             core::is_ascii_alpha(stroke.text[0])) {
    // Shift and "a" give key and text "A" with the code still KeyA. Shift and "1" stay "1", as no
    // keyboard layout is applied, and Enter keeps its "\r" because that is no letter.
    stroke.text[0] = core::ascii_upper(stroke.text[0]);
    stroke.key = stroke.text;
  }
  return stroke;
}

nlohmann::json key_event(const KeyStroke& stroke, int modifiers, bool down) {
  nlohmann::json event = {
      {"type", down ? "keyDown" : "keyUp"}, {"modifiers", modifiers}, {"key", stroke.key}};
  if (!stroke.code.empty()) event["code"] = stroke.code;
  if (stroke.windows_virtual_key_code != 0)
    event["windowsVirtualKeyCode"] = stroke.windows_virtual_key_code;
  if (down && !stroke.text.empty()) event["text"] = stroke.text;
  return event;
}

}  // namespace kel::browser::devtools
