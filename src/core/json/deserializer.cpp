/*
 * Supplies the default visit_* bodies of Visitor, each failing with a type error that joins what
 * the input held to the visitor's own expecting(), so a visitor overrides just the kinds it
 * accepts.
 */
#include "core/json/deserializer.h"

namespace kel::json {

ReadStatus Visitor::visit_bool(bool v) {
  return read_fail(wrong_type(Unexpected::of_bool(v)));
}
ReadStatus Visitor::visit_u64(std::uint64_t v) {
  return read_fail(wrong_type(Unexpected::of_unsigned(v)));
}
ReadStatus Visitor::visit_i64(std::int64_t v) {
  return read_fail(wrong_type(Unexpected::of_signed(v)));
}
ReadStatus Visitor::visit_f64(double v) {
  return read_fail(wrong_type(Unexpected::of_float(v)));
}
ReadStatus Visitor::visit_str(std::string_view v) {
  return read_fail(wrong_type(Unexpected::of_string(v)));
}
ReadStatus Visitor::visit_unit() {
  return read_fail(wrong_type(Unexpected::null_value()));
}
ReadStatus Visitor::visit_some(Deserializer&) {
  // Unexpected has no kind for an option or an enum, so these two messages are put together by
  // hand in the wording of invalid_type.
  return read_fail(custom_error("invalid type: Option value, expected " + expecting()));
}
ReadStatus Visitor::visit_seq(SeqAccess&) {
  return read_fail(wrong_type(Unexpected::sequence()));
}
ReadStatus Visitor::visit_map(MapAccess&) {
  return read_fail(wrong_type(Unexpected::map()));
}
ReadStatus Visitor::visit_enum(EnumAccess&) {
  return read_fail(custom_error("invalid type: enum, expected " + expecting()));
}

}  // namespace kel::json
