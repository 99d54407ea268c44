/*
 * Steps through UTF-8 text one code point at a time, forwards or backwards, and builds trimming,
 * word splitting, word counting and lossy decoding on those steps. The views that trimming and
 * splitting return point into the caller's text, so that text must outlive them. An ill-formed
 * step carries U+FFFD with `valid` false and a length of at least 1, so loops that advance by the
 * length come to an end. General categories, scripts and case come from ICU, while White_Space is
 * a list written out here.
 */
#include "core/unicode.h"

#include "core/ascii.h"
#include "core/utf8.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

namespace kel::core {

namespace {

// The narrower ranges serve the second byte after the leads E0, ED, F0 and F4; elsewhere the full
// range 80 to BF applies.
bool is_continuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return byte >= low && byte <= high;
}

using CaseMapping = void (*)(const char* locale, uint32_t options, icu::StringPiece text,
                             icu::ByteSink& sink, icu::Edits* edits, UErrorCode& status);

std::string map_case(std::string_view text, CaseMapping mapping) {
  // The mapping needs well-formed input; ill-formed sequences become U+FFFD.
  const std::string repaired = is_valid_utf8(text) ? std::string() : decode_utf8_lossy(text);
  // An empty `repaired` means the text was well-formed: ill-formed text has at least one byte, so
  // its repair holds at least one U+FFFD.
  const std::string_view input = repaired.empty() ? text : std::string_view(repaired);
  std::string out;
  out.reserve(input.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale gives the default (language-independent) mappings.
  mapping("", 0, icu::StringPiece(input.data(), static_cast<int32_t>(input.size())), sink, nullptr,
          status);
  return out;
}

}  // namespace

// Keeps the payload bits of the lead byte, then shifts in six bits per continuation byte. For E2
// 82 AC the value goes 0x2, 0x82, 0x20AC (the euro sign), with length 3.
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[pos + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t value;
  // The bounds of the second byte exclude overlong forms, surrogates and
  // values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // 80 to BF are continuation bytes with no lead, C0 and C1 could begin only overlong forms, and
    // F5 to FF only values above U+10FFFF.
    return {kReplacementCharacter, 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // The size test must come first: it keeps `at(k)` from reading past the end when the text
    // stops inside a character.
    const bool fits = pos + k < bytes.size() &&
                      (k == 1 ? is_continuation(at(k), low, high) : is_continuation(at(k)));
    // The k bytes accepted so far are the maximal subpart; the byte that failed is left for the
    // next step, as it may begin a character of its own.
    if (!fits) return {kReplacementCharacter, k, false};
    value = (value << 6) | (at(k) & 0x3F);
  }
  return {value, length, true};
}

Utf8Step decode_utf8_before(std::string_view bytes, std::size_t end) {
  // The start of the last character: at most three continuation bytes precede `end`.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(bytes[start])))
    --start;
  const Utf8Step step = decode_utf8_at(bytes, start);
  // The forward step must end exactly at `end`. In "A" followed by 80, the search goes back to
  // "A", whose step ends one byte short, so the 80 is reported as ill-formed by itself.
  if (start + step.length == end) return step;
  return {kReplacementCharacter, 1, false};
}

std::size_t count_utf8_characters(std::string_view bytes) {
  std::size_t characters = 0;
  // A stray continuation byte adds nothing, so on ill-formed text this can differ from the number
  // of decoding steps: C0 AF counts 1 here but decodes in two steps.
  for (const char c : bytes) characters += !is_continuation(static_cast<unsigned char>(c));
  return characters;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto byte = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0 | (code_point >> 6));
    byte(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    // U+FFFD, for one, splits into F, 3F and 3D and is written as EF BF BD.
    byte(0xE0 | (code_point >> 12));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  } else {
    byte(0xF0 | (code_point >> 18));
    byte(0x80 | ((code_point >> 12) & 0x3F));
    byte(0x80 | ((code_point >> 6) & 0x3F));
    byte(0x80 | (code_point & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a first estimate: a replacement takes three bytes, so the two bytes C0 AF become six and
  // the string grows.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

std::string decode_utf8_lossy_owned(std::string bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  return decode_utf8_lossy(bytes);
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  // Everything from 0x21 to 0x84 leaves here, so ordinary ASCII letters never reach the long list.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

template <class Trimmed>
std::string_view trim_start_while(std::string_view text, Trimmed trimmed) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8_at(text, pos);
    // The `valid` test matters beyond White_Space: U+FFFD is itself a symbol, so without it the
    // punctuation trimming would remove ill-formed bytes.
    if (!step.valid || !trimmed(step.code_point)) break;
    pos += step.length;
  }
  return text.substr(pos);
}

template <class Trimmed>
std::string_view trim_end_while(std::string_view text, Trimmed trimmed) {
  std::size_t end = text.size();
  while (end > 0) {
    const Utf8Step step = decode_utf8_before(text, end);
    if (!step.valid || !trimmed(step.code_point)) break;
    end -= step.length;
  }
  return text.substr(0, end);
}

}  // namespace

std::string_view trim_white_space_start(std::string_view text) {
  return trim_start_while(text, is_white_space);
}

std::string_view trim_white_space_end(std::string_view text) {
  return trim_end_while(text, is_white_space);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

namespace {

// Calls `word` with each maximal run of characters that are not White_Space.
template <class OnWord>
void for_each_white_space_word(std::string_view text, OnWord word) {
  std::size_t word_start = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Step step = decode_utf8_at(text, pos);
    // An ill-formed step yields U+FFFD, which is not White_Space, so its bytes stay within the
    // word.
    if (is_white_space(step.code_point)) {
      if (pos > word_start) word(text.substr(word_start, pos - word_start));
      word_start = pos + step.length;
    }
    pos += step.length;
  }
  // The last word has no White_Space after it to report it; text that is empty or ends in
  // White_Space has nothing left here.
  if (text.size() > word_start) word(text.substr(word_start));
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  for_each_white_space_word(text, [&words](std::string_view w) { words.push_back(w); });
  return words;
}

std::size_t count_white_space_words(std::string_view text) {
  WhiteSpaceWordCount count;
  count.add(text);
  return count.words();
}

// Counts the steps from outside a word to inside one, with `in_word_` carried over between calls.
// The pieces "ab" and "c d" give 2: "c" continues the word begun by "ab", and "d" starts another.
void WhiteSpaceWordCount::add(std::string_view piece) {
  for (std::size_t pos = 0; pos < piece.size();) {
    const Utf8Step step = decode_utf8_at(piece, pos);
    const bool in_word = !is_white_space(step.code_point);
    if (in_word && !in_word_) ++words_;
    in_word_ = in_word;
    pos += step.length;
  }
}

std::string to_lower_case(std::string_view text) {
  // `utf8ToLower` is overloaded; the `CaseMapping` parameter type picks the form that writes to a
  // byte sink.
  return map_case(text, &icu::CaseMap::utf8ToLower);
}

std::string to_upper_case(std::string_view text) {
  return map_case(text, &icu::CaseMap::utf8ToUpper);
}

bool is_punctuation_or_symbol(char32_t code_point) {
  if (code_point < 0x80)
    return code_point > 0x20 && code_point < 0x7F && !is_ascii_alnum(static_cast<char>(code_point));
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool is_punctuation(char32_t code_point) {
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & U_GC_P_MASK) != 0;
}

bool is_mark_or_format(char32_t code_point) {
  // The first of them is U+00AD, the soft hyphen (Cf).
  if (code_point < 0xAD) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(code_point)) & (U_GC_M_MASK | U_GC_CF_MASK)) != 0;
}

namespace {

// trim_with_their_marks, with the test inlined.
template <class Trimmed>
std::string_view trim_ends_with_marks(std::string_view text, Trimmed trimmed) {
  // Marks at the start have no kept character before them to belong to, so they go along with the
  // trimmed characters.
  text = trim_start_while(text, [&](char32_t c) { return trimmed(c) || is_mark_or_format(c); });
  std::size_t end = text.size();
  while (end > 0) {
    // The last character that is no mark or format character, and where it ends.
    std::size_t base = end;
    Utf8Step step = decode_utf8_before(text, base);
    // The bound on `base` stops before it reaches 0, where `decode_utf8_before` must not be
    // called.
    while (step.valid && is_mark_or_format(step.code_point) && base > step.length) {
      base -= step.length;
      step = decode_utf8_before(text, base);
    }
    if (!step.valid || !trimmed(step.code_point)) break;
    end = base - step.length;
  }
  return text.substr(0, end);
}

}  // namespace

std::string_view trim_punctuation_and_symbols(std::string_view text) {
  return trim_ends_with_marks(text, is_punctuation_or_symbol);
}

std::string_view trim_with_their_marks(std::string_view text, bool (*trimmed)(char32_t)) {
  return trim_ends_with_marks(text, trimmed);
}

bool is_of_unspaced_script(char32_t code_point) {
  // None of the scripts below has ASCII characters, so plain text skips up to eight ICU lookups
  // per character.
  if (code_point < 0x80) return false;
  static constexpr UScriptCode kScripts[] = {USCRIPT_HAN,    USCRIPT_HIRAGANA, USCRIPT_KATAKANA,
                                             USCRIPT_HANGUL, USCRIPT_THAI,     USCRIPT_LAO,
                                             USCRIPT_KHMER,  USCRIPT_MYANMAR};
  for (UScriptCode script : kScripts)
    if (uscript_hasScript(static_cast<UChar32>(code_point), script)) return true;
  return false;
}

bool is_uppercase(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_UPPERCASE);
}

}  // namespace kel::core
