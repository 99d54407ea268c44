/*
 * Turns integers and floats into decimal text through std::to_chars. For floats, shortest_decimal
 * extracts the shortest round-trip digits and the decimal point's position, and append_layout
 * arranges them in plain or exponent notation within bounds that differ by width. The write_*
 * functions add the JSON rule that non-finite values become null.
 */
#include "core/json/number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace kel::json {
namespace {

// Shortest digits and decimal exponent of a finite nonzero value:
// value = 0.d1d2...dn * 10^point, with the digits in `digits`.
struct Decimal {
  char digits[32];
  int length = 0;
  int point = 0;  // position of the decimal point relative to the first digit
};

// Works on the float's own width: 0.1f yields the single digit 1, where widening to double first
// would yield many more.
template <class Float>
Decimal shortest_decimal(Float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  Decimal d;
  const char* p = buf;
  if (*p == '-') ++p;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', end - p));
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') d.digits[d.length++] = *q;
  }
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus is kept.
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  // Scientific form has one digit before the point and this form has none, hence the extra one:
  // 1.5e-07 becomes digits 15 with point -6.
  d.point = exponent + 1;
  return d;
}

template <class Float>
void append_layout(std::string& out, Float value, int max_plain_point, int min_plain_point) {
  // The digit layout below needs a finite value (to_chars writes no exponent otherwise).
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  // The sign is written after the NaN test and before the zero test, so NaN has no sign and
  // negative zero prints as "-0.0".
  if (std::signbit(value)) out.push_back('-');
  if (std::isinf(value)) {
    out.append("inf");
    return;
  }
  if (value == 0) {
    out.append("0.0");
    return;
  }
  const Decimal d = shortest_decimal(value);
  const int n = d.length;
  const int kk = d.point;  // 10^(kk-1) <= |value| < 10^kk
  // The branches by example: 1500 has digits 15 and kk 4, giving "1500.0"; 12.5 has digits 125 and
  // kk 2; 0.00001 has digit 1 and kk -4, so four zeros follow "0.".
  if (kk >= n && kk <= max_plain_point) {
    out.append(d.digits, n);
    out.append(kk - n, '0');
    out.append(".0");
  } else if (kk > 0 && kk <= max_plain_point) {
    out.append(d.digits, kk);
    out.push_back('.');
    out.append(d.digits + kk, n - kk);
  } else if (kk > min_plain_point && kk <= 0) {
    out.append("0.");
    out.append(-kk, '0');
    out.append(d.digits, n);
  } else {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits + 1, n - 1);
    }
    out.push_back('e');
    append_i64(out, kk - 1);
  }
}

}  // namespace

void append_f64(std::string& out, double value) {
  // The upper bound is inclusive and the lower exclusive: 1e15 has kk 16 and stays plain, while
  // 1e16 has kk 17 and takes an exponent.
  append_layout(out, value, 16, -5);
}
void append_f32(std::string& out, float value) {
  append_layout(out, value, 13, -6);
}

void write_f64(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_f64(out, value);
  } else {
    out.append("null");
  }
}

void write_f32(std::string& out, float value) {
  if (std::isfinite(value)) {
    append_f32(out, value);
  } else {
    out.append("null");
  }
}

void append_u64(std::string& out, std::uint64_t value) {
  // The longest values, the uint64 maximum and the int64 minimum with its sign, take 20
  // characters, so the conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

std::string format_f64(double value) {
  std::string out;
  append_f64(out, value);
  return out;
}

std::string format_f32(float value) {
  std::string out;
  append_f32(out, value);
  return out;
}

}  // namespace kel::json
