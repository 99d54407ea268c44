// Number text of the system's JSON: integers in decimal, floats as the shortest
// decimal text that reads back to the same value.
//
// Layout of a finite float (64-bit): plain notation with at least one digit
// after the point when 1e-5 <= |x| < 1e16 ("2.0", "0.7", "0.00001"), otherwise
// exponent notation with a lower-case e and no plus sign ("1e16", "1.5e-7").
// 32-bit floats use their own shortest digits and the 32-bit bounds
// (1e-6 <= |x| < 1e13). Non-finite values have no number text: JSON writers
// emit null for them (`write_f64`); the display forms (`append_f64`,
// `format_f64`) print "inf", "-inf" and "NaN", so no value is unprintable.
#pragma once

#include <cstdint>
#include <string>

namespace kel::json {

// Appends the shortest round-trip text of `value` ("inf", "-inf" or "NaN" when
// it is not finite: display text, not JSON).
void append_f64(std::string& out, double value);
void append_f32(std::string& out, float value);

// Appends the number text, or "null" when `value` is not finite.
void write_f64(std::string& out, double value);
void write_f32(std::string& out, float value);

void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);

std::string format_f64(double value);  // append_f64 into a new string
std::string format_f32(float value);

}  // namespace kel::json
