/*
 * Reads JSON text from front to back and hands the values to a Visitor, with no tree built in
 * between. A typed read skips whitespace, looks at one byte, then either visits the value or
 * reports what stood there instead. Arrays and objects give the visitor an access object that
 * reads their contents back through the same deserializer, so nested reads share the cursor
 * index_, the string buffer scratch_ and the depth budget remaining_depth_. A second path,
 * ignore_value, checks a value and passes over it without a visitor. Once a whole text has been
 * read, end() refuses whatever follows except whitespace.
 */
#include "core/json/text_deserializer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "core/json/string_scan.h"
#include "core/utf8.h"

namespace kel::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Gives -1 for a byte that is no hex digit, which decode_hex_escape turns into an error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as one to four UTF-8 bytes: the lead byte holds the top bits and the bytes after it
// six bits apiece, so U+20AC becomes E2 82 AC. A surrogate would come out as invalid UTF-8, which
// is why parse_escape pairs or refuses surrogates before it calls this.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decimal magnitude of a number text whose conversion fell out of range:
// positive means overflow, otherwise underflow.
bool overflowed(std::string_view number) {
  std::size_t i = number.front() == '-' ? 1 : 0;
  long integer_digits = 0;
  bool seen_nonzero = false;
  long leading_fraction_zeros = 0;
  for (; i < number.size() && core::is_ascii_digit(number[i]); ++i) {
    if (number[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++integer_digits;
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && core::is_ascii_digit(number[i]); ++i) {
      if (!seen_nonzero && number[i] == '0') ++leading_fraction_zeros;
      if (number[i] != '0') seen_nonzero = true;
    }
  }
  long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    // from_chars for integers does not take a leading '+', so that sign is stepped over, while a
    // '-' is left for it to read. The exponent fits, because parse_float_tail has already dealt
    // with those above INT32_MAX.
    std::from_chars(number.data() + i + 1 + (number[i + 1] == '+'), number.data() + number.size(),
                    exponent);
  }
  // A rough power of ten is enough, since a double leaves its range only hundreds of powers away
  // from 1. `123e400` gives 3 + 400 = 403, an overflow; `0.001e-400` gives -400 - 2 = -402, an
  // underflow.
  long magnitude =
      integer_digits > 0 ? integer_digits + exponent : exponent - leading_fraction_zeros;
  return magnitude > 0;
}

}  // namespace

// ---- positions ----

// `index` bytes are consumed and the character meant is the last of them: its line is 1 plus
// the line feeds before it (a line feed meant is the end of its own line, not the start of the
// next) and its column its place in that line, counted from 1; column 0 when nothing is consumed.
ReadError TextDeserializer::position_at(std::size_t index, std::string message) const {
  ReadError e{std::move(message)};
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  const std::size_t meant = index == 0 ? 0 : index - 1;
  for (std::size_t i = 0; i < meant; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = static_cast<std::uint32_t>(index - line_start);
  return e;
}

// Places a failure at the last byte consumed, so it suits code that has already taken the
// offending byte with next() or eat().
ReadError TextDeserializer::error(std::string message) const {
  return position_at(std::min(index_, text_.size()), std::move(message));
}

// Places a failure at the byte about to be read, for code that has looked at it but not consumed
// it. At the end of the text the clamp makes this the same place as error() gives.
ReadError TextDeserializer::peek_error(std::string message) const {
  return position_at(std::min(index_ + 1, text_.size()), std::move(message));
}

// An error that already has a position keeps it, so a failure deep in a nested value is not moved
// outwards as it passes through the enclosing reads.
ReadError TextDeserializer::fix_position(ReadError e) const {
  if (e.positioned()) return e;
  return error(std::move(e.message));
}

// Returns the byte the cursor then stands on, without consuming it, or a negative number at the
// end of the text. Callers choose their next step from that result and eat the byte themselves.
int TextDeserializer::skip_whitespace() {
  // Compact text has no whitespace between tokens: a byte above the space is
  // the answer at once.
  if (index_ < text_.size() && static_cast<unsigned char>(text_[index_]) > ' ') {
    return static_cast<unsigned char>(text_[index_]);
  }
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

// The caller has eaten the first letter and passes the rest, such as "ull" for null. The byte
// after the word is not looked at: `nullx` succeeds here and leaves the x for the next read to
// stumble on.
ReadStatus TextDeserializer::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    int c = next();
    if (c < 0) return read_fail(error(std::string(kEofValue)));
    if (c != static_cast<unsigned char>(expected)) return read_fail(error("expected ident"));
  }
  return read_ok();
}

// ---- numbers ----

ReadResult<TextDeserializer::ParsedNumber> TextDeserializer::parse_number(bool positive) {
  // A minus sign has been eaten by the caller, while a first digit has not. Stepping back one byte
  // puts the sign into the text that parse_float_tail converts.
  const std::size_t start = positive ? index_ : index_ - 1;
  int c = next();
  if (c < 0) return read_fail(error(std::string(kEofValue)));
  std::uint64_t significand = 0;
  bool too_long = false;
  if (c == '0') {
    // A leading zero must stand alone in the integer part, so `01` fails at the 1, while `0`,
    // `0.5` and `0e1` go on.
    if (core::is_ascii_digit(peek_or_null()))
      return read_fail(peek_error(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (core::is_ascii_digit(peek_or_null())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // The test comes before the multiplication, which could otherwise wrap. With
      // 1844674407370955161 read so far, a 5 still fits and gives UINT64_MAX, but a 6 makes the
      // limit 1844674407370955160 and sets too_long. The remaining digits are still eaten, so that
      // the cursor ends up behind the number.
      if (!too_long && significand > (UINT64_MAX - digit) / 10) too_long = true;
      if (!too_long) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return read_fail(error(std::string(kInvalidNumber)));
  }
  const int after = peek_or_null();
  // An integer too long for 64 bits is not an error: its text is converted again as a double and
  // may lose precision.
  if (too_long || after == '.' || after == 'e' || after == 'E') {
    auto f = parse_float_tail(positive, start);
    if (!f) return read_fail(std::move(f).error());
    return ParsedNumber{Number::f64, 0, 0, *f};
  }
  if (positive) return ParsedNumber{Number::u64, significand, 0, 0};
  // `-0` becomes the double -0.0 because an integer cannot keep the sign of zero. A magnitude
  // above 2^63 does not fit int64 and becomes a double too.
  if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    return ParsedNumber{Number::f64, 0, 0, -static_cast<double>(significand)};
  }
  // The subtraction is done unsigned, where wrapping is defined, so a magnitude of exactly 2^63
  // comes out as INT64_MIN without a signed overflow.
  return ParsedNumber{Number::i64, 0, static_cast<std::int64_t>(0 - significand), 0};
}

// Reads the fraction and exponent after the integer digits and converts the
// whole number text, correctly rounded.
ReadResult<double> TextDeserializer::parse_float_tail(bool positive, std::size_t start) {
  bool nonzero_digit = false;
  // The integer digits have been consumed already, so they are looked over again here. Whether the
  // number has a nonzero digit decides later if a huge exponent means overflow or just zero.
  for (std::size_t i = start; i < index_; ++i) nonzero_digit |= text_[i] >= '1' && text_[i] <= '9';
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (core::is_ascii_digit(peek_or_null())) {
      nonzero_digit |= peek() != '0';
      eat();
      any = true;
    }
    if (!any) {
      // A point needs a digit after it. `1.` at the end of the text is reported as cut short,
      // `1.x` as an invalid number at the x.
      return read_fail(at_end() ? peek_error(std::string(kEofValue))
                                : peek_error(std::string(kInvalidNumber)));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    bool positive_exponent = true;
    if (peek_or_null() == '+' || peek_or_null() == '-') {
      positive_exponent = peek() == '+';
      eat();
    }
    int c = next();
    if (c < 0) return read_fail(error(std::string(kEofValue)));
    if (!core::is_ascii_digit(c)) return read_fail(error(std::string(kInvalidNumber)));
    std::int64_t exponent = c - '0';
    while (core::is_ascii_digit(peek_or_null())) {
      eat();
      exponent = exponent * 10 + (text_[index_ - 1] - '0');
      // Stopping here keeps the int64 accumulator far from overflow, however many digits follow.
      // `1e9999999999` is out of range, while `0e9999999999` and `1e-9999999999` are zero with the
      // number's sign. In the zero cases the remaining digits are eaten so that reading resumes
      // behind the number.
      if (exponent > INT32_MAX) {
        if (nonzero_digit && positive_exponent) return read_fail(error(std::string(kOutOfRange)));
        while (core::is_ascii_digit(peek_or_null())) eat();
        return positive ? 0.0 : -0.0;
      }
    }
  }
  const std::string_view number = text_.substr(start, index_ - start);
  double value = 0;
  // The loops above have checked the grammar, so the whole text is a number that from_chars
  // understands and the end pointer tells nothing new.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves value untouched.
    // Overflow is an error here, whereas a number too small for a double is read as a signed zero.
    if (overflowed(number)) return read_fail(error(std::string(kOutOfRange)));
    return positive ? 0.0 : -0.0;
  }
  if (std::isinf(value)) return read_fail(error(std::string(kOutOfRange)));
  return value;
}

ReadStatus TextDeserializer::visit_number(const ParsedNumber& n, Visitor& v) {
  switch (n.kind) {
    case Number::u64:
      return v.visit_u64(n.u);
    case Number::i64:
      return v.visit_i64(n.i);
    case Number::f64:
      return v.visit_f64(n.f);
  }
  return read_ok();
}

Unexpected TextDeserializer::unexpected_number(const ParsedNumber& n) const {
  switch (n.kind) {
    case Number::u64:
      return Unexpected::of_unsigned(n.u);
    case Number::i64:
      return Unexpected::of_signed(n.i);
    case Number::f64:
      break;
  }
  return Unexpected::of_float(n.f);
}

// ---- strings ----

ReadResult<std::string_view> TextDeserializer::parse_string() {
  // The opening quote has been eaten. Without escapes the result is a view into the text itself;
  // after the first escape it is a view of scratch_, which the next call clears. A caller that
  // needs the string for longer than that must copy it.
  std::size_t start = index_;
  bool copied = false;
  bool ascii = true;  // escapes only ever add valid UTF-8
  scratch_.clear();
  for (;;) {
    const PlainRun run = scan_plain_run(text_, index_);
    index_ = run.end;
    ascii = ascii && run.ascii;
    if (at_end()) return read_fail(error(std::string(kEofString)));
    const char c = text_[index_];
    if (c == '"') {
      std::string_view result;
      if (copied) {
        // Adds the plain run between the last escape and the closing quote. The runs before it
        // were added when their escapes were met.
        scratch_.append(text_.data() + start, index_ - start);
        result = scratch_;
      } else {
        result = text_.substr(start, index_ - start);
      }
      ++index_;
      // Validation runs over the finished string, and just when some run held a byte of 0x80 or
      // above, so plain ASCII strings skip it.
      if (!ascii && !core::is_valid_utf8(result))
        return read_fail(error("invalid unicode code point"));
      return result;
    }
    if (c == '\\') {
      scratch_.append(text_.data() + start, index_ - start);
      copied = true;
      ++index_;
      if (auto s = parse_escape(); !s) return read_fail(std::move(s).error());
      // The next plain run starts behind the escape, whose decoded bytes are already in scratch_.
      start = index_;
      continue;
    }
    ++index_;
    return read_fail(error(std::string(kControlCharacter)));
  }
}

ReadResult<std::uint16_t> TextDeserializer::decode_hex_escape() {
  // With fewer than four bytes left the escape cannot be complete. The cursor jumps to the end, so
  // the error is placed there and reads as a cut-off string, even if one of the remaining bytes is
  // no hex digit.
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return read_fail(error(std::string(kEofString)));
  }
  std::uint16_t n = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (h < 0) return read_fail(error(std::string(kInvalidEscape)));
    // Shifts in four bits per digit, so four digits just fill the 16 bits: `00e9` gives 0xE9.
    n = static_cast<std::uint16_t>((n << 4) + h);
  }
  return n;
}

// Decodes one escape into scratch_, with the backslash already eaten. The single-letter forms
// return from the switch, and `u` goes on to the hex digits below.
ReadStatus TextDeserializer::parse_escape() {
  const int c = next();
  if (c < 0) return read_fail(error(std::string(kEofString)));
  switch (c) {
    case '"':
      scratch_.push_back('"');
      return read_ok();
    case '\\':
      scratch_.push_back('\\');
      return read_ok();
    case '/':
      scratch_.push_back('/');
      return read_ok();
    case 'b':
      scratch_.push_back('\b');
      return read_ok();
    case 'f':
      scratch_.push_back('\f');
      return read_ok();
    case 'n':
      scratch_.push_back('\n');
      return read_ok();
    case 'r':
      scratch_.push_back('\r');
      return read_ok();
    case 't':
      scratch_.push_back('\t');
      return read_ok();
    case 'u':
      break;
    default:
      return read_fail(error(std::string(kInvalidEscape)));
  }
  auto first = decode_hex_escape();
  if (!first) return read_fail(std::move(first).error());
  const std::uint16_t n1 = *first;
  // A trailing surrogate has no meaning without a leading one before it. From here on n1 is either
  // a complete code point or a leading surrogate.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return read_fail(error(std::string(kLoneSurrogate)));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_code_point(scratch_, n1);
    return read_ok();
  }
  for (char expected : {'\\', 'u'}) {
    if (at_end()) return read_fail(error(std::string(kEofString)));
    const bool matches = text_[index_] == expected;
    eat();
    if (!matches) return read_fail(error(std::string(kEndOfHexEscape)));
  }
  auto second = decode_hex_escape();
  if (!second) return read_fail(std::move(second).error());
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return read_fail(error(std::string(kLoneSurrogate)));
  append_code_point(scratch_,
                    ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return read_ok();
}

// ---- typed entry points ----

ReadError TextDeserializer::peek_invalid_type(const Visitor& v) {
  // Builds the error for a value of the wrong type. Literals, numbers and strings are parsed in
  // full so that the message can tell what was found, and if they are malformed, that syntax error
  // is returned instead of the type error.
  const std::string expected = v.expecting();
  ReadError e;
  switch (peek_or_null()) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return std::move(s).error();
      e = invalid_type(Unexpected::null_value(), expected);
      break;
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return std::move(s).error();
      e = invalid_type(Unexpected::of_bool(true), expected);
      break;
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return std::move(s).error();
      e = invalid_type(Unexpected::of_bool(false), expected);
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      const bool positive = peek() != '-';
      if (!positive) eat();
      auto n = parse_number(positive);
      if (!n) return std::move(n).error();
      e = invalid_type(unexpected_number(*n), expected);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return std::move(s).error();
      e = invalid_type(Unexpected::of_string(*s), expected);
      break;
    }
    case '[':
      // Arrays and objects are named by kind and not entered, so the bracket stays unread and the
      // error is placed at the byte before it.
      e = invalid_type(Unexpected::sequence(), expected);
      break;
    case '{':
      e = invalid_type(Unexpected::map(), expected);
      break;
    default:
      return peek_error(std::string(kExpectedValue));
  }
  return fix_position(std::move(e));
}

// Reads the value that starts with `c` and hands it to the visitor.
ReadStatus TextDeserializer::visit_value(int c, Visitor& v) {
  switch (c) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return s;
      return v.visit_unit();
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return s;
      return v.visit_bool(true);
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return s;
      return v.visit_bool(false);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      // The sign is eaten here but a digit is left in place, the state parse_number expects for
      // each value of its argument.
      const bool positive = c != '-';
      if (!positive) eat();
      auto n = parse_number(positive);
      if (!n) return read_fail(std::move(n).error());
      return visit_number(*n, v);
    }
    case '"': {
      eat();
      auto s = parse_string();
      if (!s) return read_fail(std::move(s).error());
      return v.visit_str(*s);
    }
    case '[':
      return read_seq_body(v);
    case '{':
      return read_map_body(v);
    default:
      return read_fail(peek_error(std::string(kExpectedValue)));
  }
}

// The shape of every typed read: a value whose first byte `accepts` allows is
// visited, any other is a type error naming what was found; a failure without
// a position of its own is placed where reading stopped.
ReadStatus TextDeserializer::read_typed(Visitor& v, bool (*accepts)(int)) {
  const int c = skip_whitespace();
  if (c < 0) return read_fail(peek_error(std::string(kEofValue)));
  ReadStatus result = accepts(c) ? visit_value(c, v) : read_fail(peek_invalid_type(v));
  if (!result) return read_fail(fix_position(std::move(result).error()));
  return result;
}

// Since each first byte is accepted, the type error branch of read_typed is not taken. A byte that
// cannot start a value fails in visit_value with "expected value".
ReadStatus TextDeserializer::deserialize_any(Visitor& v) {
  return read_typed(v, [](int) { return true; });
}

ReadStatus TextDeserializer::deserialize_bool(Visitor& v) {
  return read_typed(v, [](int c) { return c == 't' || c == 'f'; });
}

ReadStatus TextDeserializer::deserialize_number(Visitor& v) {
  return read_typed(v, [](int c) { return c == '-' || core::is_ascii_digit(c); });
}

ReadStatus TextDeserializer::deserialize_str(Visitor& v) {
  return read_typed(v, [](int c) { return c == '"'; });
}

ReadStatus TextDeserializer::deserialize_unit(Visitor& v) {
  return read_typed(v, [](int c) { return c == 'n'; });
}

// An `n` commits to null, so another word that starts with it is an error and not a present value.
// For anything else the visitor gets this deserializer with the value still unread and chooses the
// typed read itself.
ReadStatus TextDeserializer::deserialize_option(Visitor& v) {
  if (skip_whitespace() == 'n') {
    eat();
    if (auto s = parse_ident("ull"); !s) return s;
    return v.visit_none();
  }
  return v.visit_some(*this);
}

ReadStatus TextDeserializer::deserialize_seq(Visitor& v) {
  return read_typed(v, [](int c) { return c == '['; });
}

ReadStatus TextDeserializer::deserialize_map(Visitor& v) {
  return read_typed(v, [](int c) { return c == '{'; });
}

// A record may come as an array or as an object; the visitor then gets visit_seq or visit_map
// accordingly.
ReadStatus TextDeserializer::deserialize_struct(Visitor& v) {
  return read_typed(v, [](int c) { return c == '[' || c == '{'; });
}

ReadStatus TextDeserializer::end() {
  if (skip_whitespace() >= 0) return read_fail(peek_error(std::string(kTrailingCharacters)));
  return read_ok();
}

// ---- arrays and objects ----

ReadStatus TextDeserializer::enter_nested() {
  // The level that brings the count down to zero is refused, so a budget of 3 admits two open
  // containers and fails at the third.
  if (--remaining_depth_ == 0) return read_fail(peek_error("recursion limit exceeded"));
  return read_ok();
}

// Closes an array after the visitor is done with it. A visitor that stops before the last element
// leaves a comma and more behind, which fails here: after one element of `[1,2]` the cursor is
// moved to the 2 and "trailing characters" is reported.
ReadStatus TextDeserializer::end_seq() {
  switch (skip_whitespace()) {
    case ']':
      eat();
      return read_ok();
    case ',':
      eat();
      if (skip_whitespace() == ']') return read_fail(peek_error(std::string(kTrailingComma)));
      return read_fail(peek_error(std::string(kTrailingCharacters)));
    case -1:
      return read_fail(peek_error(std::string(kEofList)));
    default:
      return read_fail(peek_error(std::string(kTrailingCharacters)));
  }
}

ReadStatus TextDeserializer::end_map() {
  switch (skip_whitespace()) {
    case '}':
      eat();
      return read_ok();
    case ',':
      return read_fail(peek_error(std::string(kTrailingComma)));
    case -1:
      return read_fail(peek_error(std::string(kEofObject)));
    default:
      return read_fail(peek_error(std::string(kTrailingCharacters)));
  }
}

ReadStatus TextDeserializer::parse_object_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    eat();
    return read_ok();
  }
  if (c < 0) return read_fail(peek_error(std::string(kEofObject)));
  return read_fail(peek_error("expected `:`"));
}

// Steps over the separator before the next element of an array or member of
// an object closed by `close`; tells the end apart from the byte that starts
// the next one (which may still be `close`, after a trailing comma).
ReadResult<TextDeserializer::NextMember> TextDeserializer::next_member(char close, bool& first) {
  // The closing byte is reported but not eaten, because end_seq or end_map consumes it after the
  // visitor returns.
  int c = skip_whitespace();
  if (c == close) return NextMember{true, c};
  if (c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (c < 0) {
    return read_fail(peek_error(std::string(close == ']' ? kEofList : kEofObject)));
  } else if (first) {
    // A comma ahead of the first element lands here and is returned as that element's first byte.
    // In `[,1]` it is then up to the element's own read to refuse it.
    first = false;
  } else {
    return read_fail(peek_error(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
  }
  return NextMember{false, c};
}

// Lends the elements of an open array to a visitor, from just behind the `[` up to the `]`, which
// it leaves unread. An element is read by running the given function on the deserializer itself,
// so that function must consume exactly one value.
class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextDeserializer& de) : de_(de) {}
  ReadResult<bool> next_element(ReadFn read) override {
    auto next = de_.next_member(']', first_);
    if (!next) return read_fail(std::move(next).error());
    if (next->end) return false;
    const int c = next->first_byte;
    // next_member handles a `]` without a comma before it as the end, so one that arrives as a
    // first byte follows a comma, as in `[1,]`.
    if (c == ']') return read_fail(de_.peek_error(std::string(kTrailingComma)));
    if (c < 0) return read_fail(de_.peek_error(std::string(kEofValue)));
    if (auto s = read(de_); !s) return read_fail(std::move(s).error());
    return true;
  }

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

// Lends the members of an open object to a visitor. Calls must alternate: next_value steps over
// the colon, so asking for another key without it leaves the cursor on the `:`, where next_member
// expects a comma or brace and fails.
class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextDeserializer& de) : de_(de) {}
  ReadResult<bool> next_key(std::string& key) override {
    auto next = de_.next_member('}', first_);
    if (!next) return read_fail(std::move(next).error());
    if (next->end) return false;
    const int c = next->first_byte;
    if (c == '"') {
      de_.eat();
      auto s = de_.parse_string();
      if (!s) return read_fail(std::move(s).error());
      // The key is copied because its view may point into scratch_, which the next string read
      // would clear.
      key.assign(s->data(), s->size());
      return true;
    }
    if (c == '}') return read_fail(de_.peek_error(std::string(kTrailingComma)));
    if (c < 0) return read_fail(de_.peek_error(std::string(kEofValue)));
    return read_fail(de_.peek_error("key must be a string"));
  }
  ReadStatus next_value(ReadFn read) override {
    if (auto s = de_.parse_object_colon(); !s) return s;
    return read(de_);
  }

 private:
  TextDeserializer& de_;
  bool first_ = true;
};

// The end check runs even when the body failed: it moves the position past
// trailing whitespace (and the closing bracket), which is where a failure
// without a position of its own is then reported.
ReadStatus TextDeserializer::read_seq_body(Visitor& v) {
  if (auto s = enter_nested(); !s) return s;
  eat();
  TextSeqAccess access(*this);
  ReadStatus body = v.visit_seq(access);
  // The level is given back before the result is looked at, so a failed body does not use up
  // depth.
  leave_nested();
  ReadStatus closing = end_seq();
  // The body's error wins over one from the closing check, which may merely follow from the
  // visitor having stopped early.
  if (!body) return body;
  return closing;
}

// Follows the same order as read_seq_body: take a level, step over the bracket, visit, give the
// level back, check the end.
ReadStatus TextDeserializer::read_map_body(Visitor& v) {
  if (auto s = enter_nested(); !s) return s;
  eat();
  TextMapAccess access(*this);
  ReadStatus body = v.visit_map(access);
  leave_nested();
  ReadStatus closing = end_map();
  if (!body) return body;
  return closing;
}

// ---- name enumerations ----

class TextEnumAccess final : public EnumAccess {
 public:
  TextEnumAccess(TextDeserializer& de, bool object_form) : de_(de), object_form_(object_form) {}
  ReadStatus variant(Visitor& identifier) override {
    if (auto s = de_.deserialize_identifier(identifier); !s) return s;
    return object_form_ ? de_.parse_object_colon() : read_ok();
  }
  ReadStatus unit_variant() override {
    if (!object_form_) return read_ok();
    struct UnitVisitor final : Visitor {
      std::string expecting() const override { return "unit"; }
      ReadStatus visit_unit() override { return read_ok(); }
    } unit;
    return de_.deserialize_unit(unit);
  }

 private:
  TextDeserializer& de_;
  bool object_form_;
};

// The string form leaves its quote for the identifier read. The object form counts as a nesting
// level and has its brace eaten before the visitor runs.
ReadStatus TextDeserializer::deserialize_enum(Visitor& v) {
  const int c = skip_whitespace();
  if (c == '"') {
    TextEnumAccess access(*this, false);
    return v.visit_enum(access);
  }
  if (c < 0) return read_fail(peek_error(std::string(kEofValue)));
  if (c != '{') return read_fail(peek_error(std::string(kExpectedValue)));
  if (auto s = enter_nested(); !s) return s;
  eat();
  TextEnumAccess access(*this, true);
  ReadStatus body = v.visit_enum(access);
  leave_nested();
  if (!body) return body;
  const int after = skip_whitespace();
  // The object may hold a single member, so a comma fails here just like other bytes do.
  if (after == '}') {
    eat();
    return read_ok();
  }
  if (after < 0) return read_fail(error(std::string(kEofObject)));
  return read_fail(error(std::string(kExpectedValue)));
}

// ---- skipping ----

ReadStatus TextDeserializer::ignore_escape() {
  const int c = next();
  if (c < 0) return read_fail(error(std::string(kEofString)));
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return read_ok();
    case 'u': {
      auto h = decode_hex_escape();
      if (!h) return read_fail(std::move(h).error());
      return read_ok();
    }
    default:
      return read_fail(error(std::string(kInvalidEscape)));
  }
}

// Finds the closing quote of a string whose opening quote has been eaten. The ASCII answer of the
// scan goes unused, because the contents are passed over and not handed on.
ReadStatus TextDeserializer::ignore_string() {
  for (;;) {
    index_ = scan_plain_run(text_, index_).end;
    if (at_end()) return read_fail(error(std::string(kEofString)));
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      return read_ok();
    }
    if (c != '\\') return read_fail(error(std::string(kControlCharacter)));
    ++index_;
    if (auto s = ignore_escape(); !s) return s;
  }
}

// Follows the grammar of parse_number and parse_float_tail but converts nothing, so `1e999` passes
// here although reading it as a number is out of range. The caller has eaten a minus sign, but not
// a digit.
ReadStatus TextDeserializer::ignore_number() {
  // The end of the text is turned into 0, which is no digit, so a lone `-` falls through to
  // "invalid number".
  const int c = at_end() ? 0 : next();
  if (c == '0') {
    if (core::is_ascii_digit(peek_or_null()))
      return read_fail(peek_error(std::string(kInvalidNumber)));
  } else if (c >= '1' && c <= '9') {
    while (core::is_ascii_digit(peek_or_null())) eat();
  } else {
    return read_fail(error(std::string(kInvalidNumber)));
  }
  if (peek_or_null() == '.') {
    eat();
    bool any = false;
    while (core::is_ascii_digit(peek_or_null())) {
      eat();
      any = true;
    }
    if (!any) return read_fail(peek_error(std::string(kInvalidNumber)));
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    const int d = at_end() ? 0 : next();
    if (!core::is_ascii_digit(d)) return read_fail(error(std::string(kInvalidNumber)));
    while (core::is_ascii_digit(peek_or_null())) eat();
  }
  return read_ok();
}

// Checks one value for well-formedness without building it. Iterative, so
// nesting depth costs one byte of stack per level and nothing else.
ReadStatus TextDeserializer::ignore_value() {
  // `enclosing` is the bracket of the innermost open container while one of its values is read,
  // and frames holds the containers around it. In `[{"a":1}]` the `[` moves into frames when the
  // `{` is met and is popped again at the `}`. The depth budget is not touched.
  std::vector<char> frames;
  int enclosing = 0;
  for (;;) {
    const int c = skip_whitespace();
    int opened = 0;
    switch (c) {
      case -1:
        return read_fail(peek_error(std::string(kEofValue)));
      case 'n':
        eat();
        if (auto s = parse_ident("ull"); !s) return s;
        break;
      case 't':
        eat();
        if (auto s = parse_ident("rue"); !s) return s;
        break;
      case 'f':
        eat();
        if (auto s = parse_ident("alse"); !s) return s;
        break;
      case '-':
        eat();
        if (auto s = ignore_number(); !s) return s;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (auto s = ignore_number(); !s) return s;
        break;
      case '"':
        eat();
        if (auto s = ignore_string(); !s) return s;
        break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(static_cast<char>(enclosing));
        enclosing = 0;
        eat();
        opened = c;
        break;
      default:
        return read_fail(peek_error(std::string(kExpectedValue)));
    }
    bool accept_comma;
    int frame;
    if (opened) {
      // Right after an opening bracket a closing one is allowed but a comma is not; after a
      // finished value it may be either.
      accept_comma = false;
      frame = opened;
    } else if (enclosing) {
      accept_comma = true;
      frame = enclosing;
      enclosing = 0;
    } else if (!frames.empty()) {
      accept_comma = true;
      frame = frames.back();
      frames.pop_back();
    } else {
      // A scalar outside any container is the whole value.
      return read_ok();
    }
    // Closes as many containers as end at this point, so `]]]` is handled in one go. The loop is
    // left when another value is due, and the function returns when the outermost container
    // closes.
    for (;;) {
      const int d = skip_whitespace();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        if (frames.empty()) return read_ok();
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (d < 0) {
        return read_fail(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
      }
      if (accept_comma) {
        return read_fail(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // Reached just after an opening bracket: the byte starts the first element or key and is
      // left for the code below or the next round to judge.
      break;
    }
    // In an object the key and colon are checked here, so the next round of the outer loop starts
    // at the member's value, as it does for an array element.
    if (frame == '{') {
      const int k = skip_whitespace();
      if (k < 0) return read_fail(peek_error(std::string(kEofObject)));
      if (k != '"') return read_fail(peek_error("key must be a string"));
      eat();
      if (auto s = ignore_string(); !s) return s;
      const int colon = skip_whitespace();
      if (colon < 0) return read_fail(peek_error(std::string(kEofObject)));
      if (colon != ':') return read_fail(peek_error("expected `:`"));
      eat();
    }
    enclosing = frame;
  }
}

}  // namespace kel::json
