/*
 * Turns accessibility role strings into element kinds and answers questions about a kind from
 * fixed tables. A map takes the lower-cased role to its tag, and an array of rows, indexed by the
 * tag's numeric value, gives the name and rank group. `other` has no row, so both row lookups deal
 * with it before they index; the interactive test rests on the rank group alone.
 */
#include "browser/perception/element_kind.h"

#include <array>
#include <unordered_map>

#include "core/unicode.h"

namespace kel::browser {

namespace {

using Tag = ElementKind::Tag;

// Rows are found by position: the tag's numeric value is the index, so a new tag needs its row at
// the same place, ahead of `other`. With 20 rows `slider` is index 19, and `other` would be 20,
// past the end.
struct KindRow {
  Tag tag;
  const char* name;
  int rank_group;
};

// In the order of `ElementKind::Tag`.
constexpr std::array<KindRow, 20> kKinds = {{
    {Tag::button, "button", 0},
    {Tag::link, "link", 0},
    {Tag::text_input, "text_input", 0},
    {Tag::checkbox, "checkbox", 0},
    {Tag::radio, "radio", 0},
    {Tag::dropdown, "dropdown", 0},
    {Tag::menu, "menu", 1},
    {Tag::menu_item, "menu_item", 0},
    {Tag::tab, "tab", 0},
    {Tag::dialog, "dialog", 1},
    {Tag::image, "image", 1},
    {Tag::text, "text", 1},
    {Tag::container, "container", 1},
    {Tag::list, "list", 1},
    {Tag::list_item, "list_item", 1},
    {Tag::table, "table", 1},
    {Tag::table_row, "table_row", 1},
    {Tag::table_cell, "table_cell", 1},
    {Tag::toolbar, "toolbar", 1},
    {Tag::slider, "slider", 0},
}};

const std::unordered_map<std::string_view, Tag>& roles() {
  // Built on the first call and shared afterwards. The keys are views of string literals, which
  // live as long as the program; they must be lower case, because the lookup uses a lower-cased
  // role.
  static const std::unordered_map<std::string_view, Tag> map = {
      {"button", Tag::button},
      {"pushbutton", Tag::button},
      {"colorwell", Tag::button},
      {"disclosuretriangle", Tag::button},
      {"link", Tag::link},
      {"weblink", Tag::link},
      {"textbox", Tag::text_input},
      {"textarea", Tag::text_input},
      {"combobox", Tag::text_input},
      {"textfield", Tag::text_input},
      {"searchfield", Tag::text_input},
      {"searchbox", Tag::text_input},
      {"spinbutton", Tag::text_input},
      {"date", Tag::text_input},
      {"datetime", Tag::text_input},
      {"inputtime", Tag::text_input},
      {"checkbox", Tag::checkbox},
      {"switch", Tag::checkbox},
      {"radio", Tag::radio},
      {"radiobutton", Tag::radio},
      {"select", Tag::dropdown},
      {"listbox", Tag::dropdown},
      {"popupbutton", Tag::dropdown},
      {"menu", Tag::menu},
      {"menubar", Tag::menu},
      {"menuitem", Tag::menu_item},
      {"menuitemradio", Tag::menu_item},
      {"menuitemcheckbox", Tag::menu_item},
      {"tab", Tag::tab},
      {"tabitem", Tag::tab},
      {"dialog", Tag::dialog},
      {"alertdialog", Tag::dialog},
      {"sheet", Tag::dialog},
      {"img", Tag::image},
      {"image", Tag::image},
      {"label", Tag::text},
      {"heading", Tag::text},
      {"statictext", Tag::text},
      {"div", Tag::container},
      {"group", Tag::container},
      {"generic", Tag::container},
      {"section", Tag::container},
      {"webarea", Tag::container},
      {"list", Tag::list},
      {"listitem", Tag::list_item},
      {"table", Tag::table},
      {"grid", Tag::table},
      {"row", Tag::table_row},
      {"tablerow", Tag::table_row},
      {"cell", Tag::table_cell},
      {"gridcell", Tag::table_cell},
      {"tablecell", Tag::table_cell},
      {"toolbar", Tag::toolbar},
      {"slider", Tag::slider},
  };
  return map;
}

}  // namespace

ElementKind element_kind_from_role(std::string_view role) {
  std::string lowered = core::to_lower_case(role);
  auto found = roles().find(lowered);
  // A role in the table leaves the role text empty, so "button" and "PushButton" give equal kinds.
  // "Alert" has no entry and becomes `other` with the text "alert".
  if (found != roles().end()) return {found->second, {}};
  return {Tag::other, std::move(lowered)};
}

std::string element_kind_name(const ElementKind& kind) {
  if (kind.tag == Tag::other) return "other:" + kind.role;
  return kKinds[static_cast<std::size_t>(kind.tag)].name;
}

int element_rank_group(const ElementKind& kind) {
  // Unknown roles rank after the interactive kinds, which also keeps them from counting as
  // interactive.
  if (kind.tag == Tag::other) return 1;
  return kKinds[static_cast<std::size_t>(kind.tag)].rank_group;
}

bool is_interactive_kind(const ElementKind& kind) {
  return element_rank_group(kind) == 0;
}

bool is_generic_kind(const ElementKind& kind) {
  return kind.tag == Tag::container || kind.tag == Tag::other;
}

}  // namespace kel::browser
