/*
 * Splits a tagged value into the index of the variant its tag names and the rest of its content,
 * which is held until the caller knows which record to read it into. An object may have the tag
 * anywhere among its members; an array must have it as its first element.
 */
#include "core/json/tagged.h"

namespace kel::json {

ReadStatus TaggedContentVisitor::visit_map(MapAccess& map) {
  bool have_tag = false;
  ContentMap members;
  std::string key;
  for (;;) {
    auto more = map.next_key(key);
    if (!more) return read_fail(std::move(more).error());
    if (!*more) break;
    if (key == tag) {
      if (have_tag) return read_fail(duplicate_field(tag));
      VariantIdentifier identifier(names);
      auto s =
          map.next_value([&](Deserializer& de) { return de.deserialize_identifier(identifier); });
      if (!s) return s;
      index = identifier.index;
      have_tag = true;
      continue;
    }
    Content value;
    if (auto s = map.next_value([&](Deserializer& de) { return read_content(de, value); }); !s)
      return s;
    // Repeated keys other than the tag are kept here as they come, in text order.
    members.emplace_back(std::move(key), std::move(value));
  }
  if (!have_tag) return read_fail(missing_field(tag));
  held.data = std::move(members);
  return read_ok();
}

ReadStatus TaggedContentVisitor::visit_seq(SeqAccess& seq) {
  VariantIdentifier identifier(names);
  auto first =
      seq.next_element([&](Deserializer& de) { return de.deserialize_identifier(identifier); });
  if (!first) return read_fail(std::move(first).error());
  // An empty array has no element to be the tag, so it fails like an object without one.
  if (!*first) return read_fail(missing_field(tag));
  index = identifier.index;
  ContentSeq rest;
  for (;;) {
    Content item;
    auto more = seq.next_element([&](Deserializer& de) { return read_content(de, item); });
    if (!more) return read_fail(std::move(more).error());
    if (!*more) break;
    rest.push_back(std::move(item));
  }
  held.data = std::move(rest);
  return read_ok();
}

}  // namespace kel::json
