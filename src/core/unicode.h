// Unicode services over UTF-8 text: code point stepping, lossy decoding,
// White_Space trimming and splitting, punctuation and symbol trimming, the
// scripts written without spaces, full case conversion and the Uppercase
// property.
//
// Decoding follows the "maximal subpart" rule: each ill-formed sequence is one
// U+FFFD, where a sequence is the longest prefix of a well-formed sequence that
// the bytes begin (so "\xE2\x82" followed by "A" is one replacement then "A",
// "\xC0\xAF" is two). Every function here accepts arbitrary bytes and never
// reads past its input. The case conversions write ill-formed sequences as
// U+FFFD; trimming and splitting keep them (they are not White_Space).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kel::core {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of decoding: the code point at a position and the number of bytes
// it spans (U+FFFD and the length of the maximal subpart when ill-formed).
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Precondition: pos < bytes.size().
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos);
// The character that ends at `end`, read backwards: its step from the start of
// that character, or one ill-formed byte (U+FFFD, length 1) when the bytes
// before `end` do not end a well-formed sequence. Precondition: 0 < end <=
// bytes.size().
Utf8Step decode_utf8_before(std::string_view bytes, std::size_t end);
// The characters of UTF-8 text, counted by the bytes that are not
// continuation bytes (0x80-0xBF): one per character of well-formed text.
std::size_t count_utf8_characters(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// The same for bytes handed over: well-formed bytes are returned as they are, without a copy.
std::string decode_utf8_lossy_owned(std::string bytes);

// Unicode White_Space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point);

// The text without the White_Space characters at its start, end or both.
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// The maximal runs of characters that are not White_Space, in order.
std::vector<std::string_view> split_white_space(std::string_view text);
// How many runs split_white_space would give, without holding them.
std::size_t count_white_space_words(std::string_view text);

// The same count for a text that arrives in pieces, none of them kept: a run split between two
// pieces counts once. Each piece holds whole characters (a character split between two pieces
// counts as ill-formed bytes on both sides).
class WhiteSpaceWordCount {
 public:
  void add(std::string_view piece);
  std::size_t words() const { return words_; }

 private:
  std::size_t words_ = 0;
  bool in_word_ = false;  // the text so far ends with a character that is not White_Space
};

// Unicode general categories P (punctuation) and S (symbols): every printable
// ASCII character that is neither a letter, a digit nor a space, and such as
// "¿", "«", "—", "…", "’", "€", "©" and emoji.
bool is_punctuation_or_symbol(char32_t code_point);
// General category P alone: the printable ASCII characters that are neither
// letters, digits, spaces nor the symbols $ + < = > ^ ` | ~, and such as "¿",
// "«", "—" and "…".
bool is_punctuation(char32_t code_point);
// General categories M (marks: combining accents, variation selectors, the
// enclosing keycap) and Cf (format characters such as the zero-width joiner).
bool is_mark_or_format(char32_t code_point);
// The text without the punctuation and symbol characters at its start and
// end, nor the marks and format characters that sit on them: those at the
// start, and at the end those that follow a trimmed character ("day☀️" gives
// "day", the variation selector going with the sun; "cafe\u0301" keeps its
// accent). An ill-formed sequence is none of these and ends the trimming on
// its side.
std::string_view trim_punctuation_and_symbols(std::string_view text);
// The same for the characters for which `trimmed` holds.
std::string_view trim_with_their_marks(std::string_view text, bool (*trimmed)(char32_t));

// Whether the character is of a script whose text runs its words together
// without spaces, or (Hangul) joins particles to them: Han, Hiragana,
// Katakana, Hangul, Thai, Lao, Khmer or Myanmar, by its Script_Extensions (so
// the prolonged sound mark "ー" counts, as Hiragana and Katakana).
bool is_of_unspaced_script(char32_t code_point);

// Full default case conversion (one character may become several, "ß" upper
// case is "SS"; a capital sigma at the end of a word lower-cases to "ς").
std::string to_lower_case(std::string_view text);
std::string to_upper_case(std::string_view text);

// The Unicode Uppercase property.
bool is_uppercase(char32_t code_point);

}  // namespace kel::core
