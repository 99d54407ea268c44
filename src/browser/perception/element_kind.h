// ElementKind: what a perceived page element is, read from its
// accessibility role.
//
// Roles are lower-cased (full Unicode mapping) and matched whole against a
// fixed table of 20 kinds; every other role, the empty one included, is
// `other` carrying the lower-cased role. The table also fixes each kind's
// rank group (0 first in the ranking) and whether the observation summary
// lists it as interactive; the interactive kinds are exactly those of group 0.
// Every role Chromium gives a form field or a toggle has an interactive
// kind, chosen by what a script does with it: search boxes, number fields
// (spin buttons) and date and time fields are typed into (`text_input`), a
// switch is a `checkbox`, a colour well and a details summary are clicked
// (`button`), and a range input is a `slider` that takes arrow, Home, End
// and page keys once it has focus.
#pragma once

#include <string>
#include <string_view>

namespace kel::browser {

struct ElementKind {
  enum class Tag {
    button,
    link,
    text_input,
    checkbox,
    radio,
    dropdown,
    menu,
    menu_item,
    tab,
    dialog,
    image,
    text,
    container,
    list,
    list_item,
    table,
    table_row,
    table_cell,
    toolbar,
    slider,
    other,
  };
  Tag tag = Tag::other;
  std::string role;  // `other` only: the lower-cased role text

  bool operator==(const ElementKind&) const = default;
};

ElementKind element_kind_from_role(std::string_view role);
// The kind's table name; `other` is "other:" followed by its role text.
std::string element_kind_name(const ElementKind& kind);
int element_rank_group(const ElementKind& kind);
bool is_interactive_kind(const ElementKind& kind);
// `container` and `other`, which lower an element's confidence.
bool is_generic_kind(const ElementKind& kind);

}  // namespace kel::browser
