/*
 * Turns queries and node texts into lower-cased words, stems and synonyms, and scores how well
 * they match. Prose goes through split_words and bare_word, while code is cut into alphanumeric
 * runs with stop words left out. For word overlap, overlap_query prepares the query once as lookup
 * tables, TextWords holds a text's sorted pieces and their hashes, and word_overlap marks which
 * query words the text meets. Term sets must be sorted and free of duplicates before has_term
 * searches them. Paths are handled apart: path_words picks them out of a query and
 * path_match_score rates them against patterns.
 */
#include "memgine/text_terms.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>

#include "core/ascii.h"
#include "core/text_match.h"
#include "core/unicode.h"

namespace kel::memgine {

namespace {

// Must run after the last insertion: has_term relies on the order, and unique removes only
// neighbouring duplicates, so the sort comes first.
void finish(TermSet& set) {
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
}

bool is_name_ending(char c) {
  return c == '+' || c == '#';
}

// The end of the run of '+' and '#' at `pos` when that run ends a part of
// the piece (the piece or a separator follows it), else `pos`.
template <class Separator>
std::size_t name_ending_run(std::string_view piece, std::size_t pos, Separator separator) {
  // In "c++/cli" the run from 1 ends at 3, before a separator, so 3 is returned. In "a+b" a letter
  // follows the run, so `pos` comes back and the '+' cuts.
  std::size_t end = pos;
  while (end < piece.size() && is_name_ending(piece[end])) ++end;
  return end == piece.size() || separator(piece[end]) ? end : pos;
}

// The words of a text in text order: the White_Space-separated pieces made
// bare, each split again at every byte for which `separator` holds (the
// separators are ASCII, so no cut falls inside a character) and each part made
// bare again; empty parts are dropped. A run of '+' or '#' that ends a part
// is no cut but part of it, as bare_word keeps it ("c++/cli" gives "c++" and
// "cli"). The possessive goes before the second split, which may cut at its
// apostrophe.
template <class Separator>
std::vector<std::string_view> split_words(std::string_view text, Separator separator) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> words;
  for (std::string_view piece : core::split_white_space(text)) {
    piece = bare_word(piece);
    std::size_t start = 0;
    // The loop goes one past the last byte so that the final part is closed like the others.
    for (std::size_t pos = 0; pos <= piece.size(); ++pos) {
      if (pos < piece.size() && !separator(piece[pos])) continue;
      // A run counts as an ending only when a part has begun before it. Afterwards `pos` is again
      // at a separator or the end, so the step past it loses no letter.
      if (pos > start && pos < piece.size() && is_name_ending(piece[pos]))
        pos = name_ending_run(piece, pos, separator);
      if (std::string_view part = bare_word(piece.substr(start, pos - start)); !part.empty())
        words.push_back(part);
      start = pos + 1;
    }
  }
  return words;
}

// The apostrophe is not listed, so "don't" stays one term here, while the overlap words split it
// into "don" and "t".
bool is_term_separator(char c) {
  return c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// The four ranges are the printable ASCII characters, other than space, around the digits and the
// two letter ranges.
bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Decides what a code term may consist of. An underscore is not included, so "read_file" gives
// "read" and "file". Beyond ASCII, letters and numbers of other scripts count too.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return core::is_ascii_alnum(static_cast<char>(c));
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

using Words = std::vector<std::string_view>;

const Words& common_stop_words() {
  static const Words words = {"return", "if",       "else", "for",    "while", "true",
                              "false",  "new",      "this", "static", "void",  "null",
                              "break",  "continue", "try",  "catch",  "throw"};
  return words;
}

// The enum value is the row index, so rows must stay in the order of SourceLanguage, and a new
// language needs its row and a larger array size.
const Words& language_stop_words(SourceLanguage language) {
  static const std::array<Words, 10> table = {{
      {"fn",    "let",    "const", "pub",  "mut",   "use",   "mod",   "crate",
       "super", "struct", "enum",  "impl", "trait", "async", "await", "where",
       "type",  "match",  "ref",   "move", "dyn",   "unsafe"},
      {"def",    "class",   "import", "from",   "pass",     "none",   "self",   "elif",
       "except", "finally", "yield",  "lambda", "nonlocal", "global", "assert", "with",
       "as",     "in",      "is",     "not",    "and",      "or"},
      {"function", "const", "let", "var", "export", "default", "async", "await", "typeof",
       "instanceof", "undefined", "require"},
      {"function", "const", "let", "var", "export", "default", "async", "await", "typeof",
       "instanceof", "undefined", "require"},
      {"func", "package", "import", "defer", "go", "chan", "select", "range", "switch", "case",
       "fallthrough"},
      {"public", "private", "protected", "class", "interface", "extends", "implements", "final",
       "abstract", "synchronized", "volatile", "import", "package", "throws"},
      {"include", "namespace", "using", "template", "typename", "virtual", "override", "const",
       "auto", "inline", "extern", "typedef", "class", "struct", "enum"},
      {"echo", "fi", "do", "done", "then", "esac", "elif", "local", "export", "readonly", "set"},
      {"select", "from", "where",  "and",    "or",    "not",    "insert", "into",
       "update", "set",  "delete", "create", "alter", "drop",   "table",  "join",
       "on",     "as",   "order",  "by",     "group", "having", "limit"},
      {"fn", "let", "const", "var", "pub", "mut", "return", "def", "class", "import", "from",
       "function", "export", "default"},
  }};
  return table[static_cast<std::size_t>(language)];
}

// Compares exactly, so the word must already be lower-cased.
bool is_stop_word(std::string_view word, SourceLanguage language) {
  auto listed = [&](const Words& words) {
    return std::find(words.begin(), words.end(), word) != words.end();
  };
  return listed(common_stop_words()) || listed(language_stop_words(language));
}

// Yields each code term of `lowered` (duplicates included), as a view into
// `lowered` or, for a run that lower-casing still changes, into `scratch`.
void visit_code_terms(std::string_view lowered, SourceLanguage language,
                      const std::function<void(std::string_view)>& visit) {
  // A start of npos means that no run is open.
  std::size_t pos = 0, start = std::string_view::npos;
  std::string scratch;
  auto close_run = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    std::string_view run = lowered.substr(start, end - start);
    start = std::string_view::npos;
    // The length is in bytes: a lone ASCII letter or digit is dropped, while a single letter of
    // two or more bytes is kept.
    if (run.size() < 2) return;
    if (!core::is_ascii(run)) {
      // The buffer is reused by the next such run, so a visitor that keeps the term must copy it.
      scratch = lower_text(run);
      run = scratch;
    }
    if (!is_stop_word(run, language)) visit(run);
  };
  while (pos < lowered.size()) {
    core::Utf8Step step = core::decode_utf8_at(lowered, pos);
    if (step.valid && is_alphanumeric(step.code_point)) {
      if (start == std::string_view::npos) start = pos;
    } else {
      // An invalid byte ends a run just as a space or an operator does.
      close_run(pos);
    }
    pos += step.length;
  }
  // Closes a run that reaches the end of the text, which no later character would do.
  close_run(lowered.size());
}

// Order matters, as the first suffix that fits is cut: "ation" must come before "tion", or
// "authorization" would give "authoriza" instead of "authoriz".
constexpr std::array<std::string_view, 21> kSuffixes = {
    "ation", "tion", "ment", "ness", "able", "ible", "ence", "ance", "ing", "ful", "ous",
    "ive",   "ize",  "ise",  "ify",  "ate",  "ed",   "er",   "ly",   "al",  "es"};

// The stems stand beside the members so that an inflected form can find its group as well.
struct SynonymGroup {
  std::vector<std::string> members;
  std::vector<std::string> stems;
};

const std::vector<SynonymGroup>& synonym_groups() {
  // Built once on first use, since the stems are computed from the table; a new word needs adding
  // only to its group.
  static const std::vector<SynonymGroup> groups = [] {
    const std::vector<std::vector<std::string>> table = {
        {"auth", "authenticate", "authorization", "credential", "login", "jwt", "token", "verify"},
        {"db", "database", "sql", "query", "postgres", "sqlite", "mysql"},
        {"err", "error", "exception", "panic", "fail", "failure"},
        {"config", "configuration", "setting", "preference", "option"},
        {"msg", "message", "notification", "alert", "event"},
        {"req", "request", "http", "api", "endpoint", "route"},
        {"resp", "response", "reply", "result", "output"},
        {"mem", "memory", "cache", "buffer", "storage"},
        {"exec", "execute", "run", "invoke", "call", "dispatch"},
        {"parse", "deserialize", "decode", "unmarshal", "extract"},
        {"serial", "serialize", "encode", "marshal", "format"},
        {"nav", "navigate", "redirect", "goto"},
    };
    std::vector<SynonymGroup> out;
    for (const auto& members : table) {
      SynonymGroup g{members, {}};
      for (const auto& m : members) g.stems.push_back(stem_word(m));
      out.push_back(std::move(g));
    }
    return out;
  }();
  return groups;
}

// The words of word_overlap: split at white space and ASCII punctuation.
TermSet overlap_words(std::string_view lowered) {
  // Each piece is copied into the set, because the lowered text may be a temporary, as it is in
  // overlap_query.
  TermSet words;
  for (std::string_view piece : split_words(lowered, is_ascii_punctuation))
    words.emplace_back(piece);
  finish(words);
  return words;
}

// Punctuation, and the symbols of ASCII (operators such as "+", "=" and "|").
bool is_punctuation_or_ascii_symbol(char32_t c) {
  return c < 0x80 ? core::is_punctuation_or_symbol(c) : core::is_punctuation(c);
}

// Whether the word holds a symbol outside ASCII (an emoji, "€", "→").
bool holds_symbol_beyond_ascii(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    const core::Utf8Step step = core::decode_utf8_at(word, pos);
    const char32_t c = step.code_point;
    // What is punctuation or a symbol but not punctuation is a symbol.
    if (step.valid && c >= 0x80 && core::is_punctuation_or_symbol(c) && !core::is_punctuation(c))
      return true;
    pos += step.length;
  }
  return false;
}

// The word with the punctuation and symbols at either end trimmed (and the
// marks and format characters on them), except a run of '+' or '#' right
// after what is left: that run is part of names such as "C++", "C#" and
// "g++", which would otherwise all read as one letter. A word of symbols
// alone that holds one beyond ASCII (an emoji, "€") keeps them: only its
// punctuation and ASCII symbols are trimmed, so "(❤️)" gives "❤️".
std::string_view trim_word_ends(std::string_view word) {
  const std::string_view bare = core::trim_punctuation_and_symbols(word);
  if (bare.empty())
    return holds_symbol_beyond_ascii(word)
               ? core::trim_with_their_marks(word, is_punctuation_or_ascii_symbol)
               : bare;
  // In "(c++)," the trimmed word is "c", which ends at offset 2. The run reaches 4, so two more
  // bytes are kept and the result is "c++".
  const auto end = static_cast<std::size_t>(bare.data() - word.data()) + bare.size();
  std::size_t kept = end;
  while (kept < word.size() && is_name_ending(word[kept])) ++kept;
  return {bare.data(), bare.size() + (kept - end)};
}

}  // namespace

// Trims first so that a possessive hidden by closing punctuation is seen: "(server's)," becomes
// "server's", then "server". The rest is trimmed again because a quoted name may have stood before
// the ending. Straight and curly apostrophes both count.
std::string_view bare_word(std::string_view word) {
  static constexpr std::array<std::string_view, 4> kPossessives = {"'s", "'S", "\u2019s",
                                                                   "\u2019S"};
  std::string_view bare = trim_word_ends(word);
  for (std::string_view possessive : kPossessives)
    if (bare.size() > possessive.size() && bare.ends_with(possessive))
      return trim_word_ends(bare.substr(0, bare.size() - possessive.size()));
  return bare;
}

namespace {

bool holds_unspaced_script(std::string_view text) {
  if (core::is_ascii(text)) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    const core::Utf8Step step = core::decode_utf8_at(text, pos);
    if (step.valid && core::is_of_unspaced_script(step.code_point)) return true;
    pos += step.length;
  }
  return false;
}

}  // namespace

// A short word must match a whole word, or it would be found inside many unrelated ones. Scripts
// written without spaces are exempt, since their words seldom stand alone between separators.
SubstringProbe::SubstringProbe(std::string_view t) : text(t), pairs(t), hash(word_hash(t)) {
  whole_word_only =
      core::count_utf8_characters(t) < kShortestInnerWord && !holds_unspaced_script(t);
}

// The set must be sorted. The transparent comparison searches with the view directly and builds no
// string.
bool has_term(const TermSet& set, std::string_view term) {
  return std::binary_search(set.begin(), set.end(), term, std::less<>());
}

std::string lower_text(std::string_view text) {
  if (!core::is_ascii(text)) return core::to_lower_case(text);
  return core::ascii_lowered(text);
}

// Stop words are kept on the query side. Pieces are lower-cased after the split, which is why node
// pieces beyond ASCII are lowered once more in for_each_node_term.
TermSet query_terms(std::string_view text) {
  TermSet terms;
  for (std::string_view piece : split_words(text, is_term_separator))
    terms.push_back(lower_text(piece));
  // Removes a piece that lower-casing leaves empty, so that no empty term is searched for.
  std::erase(terms, std::string());
  finish(terms);
  return terms;
}

// The text must already be lower-cased. Terms come in text order with duplicates, and a view may
// point into a reused buffer, so it holds only during the call.
void for_each_node_term(std::string_view lowered, ContentType type,
                        const std::function<void(std::string_view)>& visit) {
  if (type.is_code()) {
    visit_code_terms(lowered, type.language(), visit);
    return;
  }
  std::string scratch;
  for (std::string_view piece : split_words(lowered, is_term_separator)) {
    if (!core::is_ascii(piece)) {
      scratch = lower_text(piece);
      if (scratch.empty()) continue;
      piece = scratch;
    }
    visit(piece);
  }
}

TermSet node_terms(std::string_view lowered, ContentType type) {
  TermSet terms;
  for_each_node_term(lowered, type, [&](std::string_view t) { terms.emplace_back(t); });
  finish(terms);
  return terms;
}

// Cuts at most one suffix and returns a prefix of the word, which lets TextWords store a stem as a
// place and a length. Words under four bytes stay whole: "running" gives "runn", "tokens" gives
// "token".
std::string_view stem_of_lowered(std::string_view w) {
  if (w.size() < 4) return w;
  // A suffix is compared only when its last byte matches the word's.
  const char last = w.back();
  // At least three bytes must remain: for "station", "ation" would leave two and is passed over,
  // then "tion" leaves "sta".
  for (std::string_view suffix : kSuffixes)
    if (suffix.back() == last && w.ends_with(suffix) && w.size() - suffix.size() >= 3)
      return w.substr(0, w.size() - suffix.size());
  // A plain plural loses its 's', but "class" keeps its double one.
  if (w.ends_with('s') && !w.ends_with("ss")) return w.substr(0, w.size() - 1);
  return w;
}

// Returns a copy because the stem is a view into the local string.
std::string stem_word(std::string_view word) {
  std::string w = lower_text(word);
  return std::string(stem_of_lowered(w));
}

// A word belongs to a group when it is a member or shares a member's stem: "tokens" is not listed,
// but its stem "token" brings in the whole group of "auth". The result includes the members
// themselves and is empty for a word without a group.
TermSet synonym_variants(std::string_view word) {
  std::string w = lower_text(word);
  std::string s = stem_word(w);
  TermSet variants;
  for (const SynonymGroup& group : synonym_groups()) {
    bool member = std::find(group.members.begin(), group.members.end(), w) != group.members.end() ||
                  std::find(group.stems.begin(), group.stems.end(), s) != group.stems.end();
    if (member) variants.insert(variants.end(), group.members.begin(), group.members.end());
  }
  finish(variants);
  return variants;
}

// Both tables map a piece of text to the positions of the query words it satisfies, so one text
// word can meet several of them. A position may be listed twice under a key, which does no harm
// since word_overlap only sets a flag.
OverlapQuery overlap_query(std::string_view query) {
  OverlapQuery q;
  for (std::string& w : overlap_words(lower_text(query))) {
    // Taken before the word is appended below, so it is the index the word will have in q.words.
    const auto i = static_cast<std::uint32_t>(q.words.size());
    q.met_by_stem[stem_word(w)].push_back(i);
    for (const std::string& v : synonym_variants(w)) {
      q.met_by_stem[stem_word(v)].push_back(i);
      q.met_by_word[v].push_back(i);
    }
    q.words.emplace_back(w);
    // Such a word is never tried as a substring, so without this entry its exact form could be
    // missed; longer words are found by the substring test.
    if (q.words.back().whole_word_only) q.met_by_word[w].push_back(i);
  }
  return q;
}

TextWords::TextWords(std::string_view key, std::string_view content, ContentType type) {
  // The views below point into this local string and not into text_, which grows during the visit
  // and may move its storage. The space keeps the key's last word apart from the content's first.
  const std::string lowered = lower_text(std::string(key) + " " + std::string(content));
  text_ = lowered;
  lowered_size_ = lowered.size();
  // Tells a term inside the lowered text from one in the visitor's buffer by comparing addresses.
  auto offset_in_lowered = [&](std::string_view piece) -> std::optional<std::size_t> {
    if (piece.data() < lowered.data() || piece.data() >= lowered.data() + lowered.size())
      return std::nullopt;
    return static_cast<std::size_t>(piece.data() - lowered.data());
  };
  pairs_ = PairFilter(lowered);
  std::vector<Piece> terms;
  // Places and lengths are stored in 32 bits, so the text must stay below 4 GiB.
  for_each_node_term(lowered, type, [&](std::string_view term) {
    if (auto at = offset_in_lowered(term)) {
      terms.push_back(
          Piece{static_cast<std::uint32_t>(*at), static_cast<std::uint32_t>(term.size())});
      return;
    }
    // A piece that lower-casing changed again lives after the lowered text.
    terms.push_back(
        Piece{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(term.size())});
    // Appended only after the piece has recorded the old size as its position.
    text_ += term;
  });
  std::vector<Piece> words;
  // No buffer is involved here: split_words returns views into the lowered text, so the offset is
  // there to be read.
  for (std::string_view word : split_words(lowered, is_ascii_punctuation))
    words.push_back(Piece{static_cast<std::uint32_t>(*offset_in_lowered(word)),
                          static_cast<std::uint32_t>(word.size())});
  // Stems are prefixes of their words, so they are places in the same text.
  auto stems_of = [&](const std::vector<Piece>& pieces) {
    std::vector<Piece> stems;
    for (Piece p : pieces)
      stems.push_back(Piece{p.at, static_cast<std::uint32_t>(stem_of_lowered(view(p)).size())});
    return stems;
  };
  // The stems must be taken before the lists are moved away below.
  std::vector<Piece> term_stems = stems_of(terms), word_stems = stems_of(words);
  // An upper bound, as add_list drops duplicates.
  pieces_.reserve(terms.size() + term_stems.size() + words.size() + word_stems.size());
  add_list(List::terms, std::move(terms));
  add_list(List::term_stems, std::move(term_stems));
  add_list(List::words, std::move(words));
  add_list(List::word_stems, std::move(word_stems));
}

// Lists are added in List order.
void TextWords::add_list(List list, std::vector<Piece> places) {
  // Pieces are compared by their text, not their place, so a word that occurs twice is kept once.
  auto less = [&](Piece a, Piece b) { return view(a) < view(b); };
  auto same = [&](Piece a, Piece b) { return view(a) == view(b); };
  std::sort(places.begin(), places.end(), less);
  places.erase(std::unique(places.begin(), places.end(), same), places.end());
  for (Piece& p : places) {
    p.hash = word_hash(view(p));
    pieces_.push_back(p);
  }
  // Records where this list ends, which is also where the next begins. That is why the lists must
  // be added in order: one added early would give the others wrong bounds.
  starts_[static_cast<std::size_t>(list) + 1] = static_cast<std::uint32_t>(pieces_.size());
}

bool TextWords::has_word(const SubstringProbe& probe) const {
  // A word list is short: comparing the hashes in turn beats a search by text.
  const auto list = static_cast<std::size_t>(List::words);
  // The text is compared as well, since different words may share a hash.
  for (std::uint32_t i = starts_[list]; i < starts_[list + 1]; ++i)
    if (pieces_[i].hash == probe.hash && view(pieces_[i]) == probe.text) return true;
  return false;
}

// Gives the share of query words met, from 0 to 1, each by the word itself, a synonym, a shared
// stem or, if it is long enough, as part of the text. Two words met out of three give about 0.67.
// An empty query returns 0 before the division.
float word_overlap(const OverlapQuery& query, const TextWords& text) {
  if (query.words.empty()) return 0.0f;
  std::array<char, 64> few{};  // no allocation per text for queries of up to 64 words
  std::vector<char> many;
  char* met = few.data();
  if (query.words.size() > few.size()) {
    many.assign(query.words.size(), 0);
    met = many.data();
  }
  // Sets a flag instead of counting, so a query word met by several text words still counts once.
  auto mark = [&](const OverlapQuery::MetBy& table, std::string_view piece, std::uint64_t hash) {
    if (const auto* found = table.find(piece, hash))
      for (std::uint32_t i : *found) met[i] = 1;
  };
  text.for_each(TextWords::List::words,
                [&](std::string_view w, std::uint64_t h) { mark(query.met_by_word, w, h); });
  text.for_each(TextWords::List::word_stems,
                [&](std::string_view s, std::uint64_t h) { mark(query.met_by_stem, s, h); });
  std::size_t counted = 0;
  // The substring test is tried only for words the tables have not met, and not for those that
  // must match whole.
  for (std::size_t i = 0; i < query.words.size(); ++i)
    if (met[i] || (!query.words[i].whole_word_only && text.holds(query.words[i]))) ++counted;
  return static_cast<float>(counted) / static_cast<float>(query.words.size());
}

// Builds the text's word lists on each call and treats the two strings as key and content in
// natural language.
float word_overlap(const OverlapQuery& query, std::string_view a, std::string_view b) {
  return word_overlap(query, TextWords(a, b, ContentType::natural_language()));
}

float word_overlap(std::string_view query, std::string_view a, std::string_view b) {
  return word_overlap(overlap_query(query), a, b);
}

// A slash or dot alone is not enough: "and/or" is no path, while "main.rs" and "src/core" are. The
// comparison is case-sensitive.
bool looks_like_path(std::string_view word) {
  if (!core::contains(word, "/") && !core::contains(word, ".")) return false;
  static constexpr std::array<std::string_view, 9> kSuffixesOfPaths = {
      ".rs", ".ts", ".js", ".py", ".go", ".toml", ".json", ".yaml", ".yml"};
  for (std::string_view s : kSuffixesOfPaths)
    if (word.ends_with(s)) return true;
  return core::contains(word, "src/") || core::contains(word, "lib/") ||
         core::contains(word, "crates/");
}

// Keeps the order, case and duplicates of the query. Quote marks are removed from both ends,
// however many there are.
std::vector<std::string> path_words(std::string_view query) {
  std::vector<std::string> words;
  auto is_quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  for (std::string_view word : core::split_white_space(query)) {
    if (!looks_like_path(word)) continue;
    while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
    while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
    words.emplace_back(word);
  }
  return words;
}

namespace {

// Scores a path `p` against a pattern `t`: 1.0 for an equal path or a "**" prefix, 0.8 for a "*"
// suffix, 0.6 when one contains the other, else 0.
float pattern_score(std::string_view p, std::string_view t) {
  if (core::contains(t, "**")) {
    std::string prefix;
    for (std::size_t i = 0; i < t.size();) {
      if (t.substr(i, 3) == "/**") {
        prefix += '/';
        i += 3;
      } else {
        prefix += t[i++];
      }
    }
    // A second pass removes any "**" without a slash before it; "**" alone becomes empty and is a
    // prefix of every path.
    std::string cleaned;
    for (std::size_t i = 0; i < prefix.size();) {
      if (prefix.compare(i, 2, "**") == 0) {
        i += 2;
      } else {
        cleaned += prefix[i++];
      }
    }
    return p.starts_with(cleaned) ? 1.0f : 0.0f;
  }
  if (core::contains(t, "*")) {
    // "*.rs" leaves ".rs" to compare with the end of the path. For a pattern of one star nothing
    // else is found, and the minimum turns npos into the length, since substr would throw; the
    // empty suffix then fits every path.
    std::string_view suffix = t.substr(std::min(t.find_first_not_of('*'), t.size()));
    return p.ends_with(suffix) ? 0.8f : 0.0f;
  }
  if (p == t) return 1.0f;
  return core::contains(p, t) || core::contains(t, p) ? 0.6f : 0.0f;
}

}  // namespace

// Takes the best pair rather than a sum, so more patterns cannot push the score above 1. It is 0
// when either list is empty.
float path_match_score(const std::vector<std::string>& paths,
                       const std::vector<std::string>& patterns) {
  float best = 0.0f;
  for (const std::string& p : paths)
    for (const std::string& t : patterns) best = std::max(best, pattern_score(p, t));
  return best;
}

// Adds each byte and each pair of neighbouring bytes. The bit 0x10000 keeps single bytes apart
// from pairs, and the mask removes it again: "ab" adds 0x10061, 0x6162 and 0x10062. The last byte
// has no pair, and an empty text adds nothing.
PairFilter::PairFilter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t piece = 0x10000u | static_cast<unsigned char>(text[i]);
    add(piece);
    if (i + 1 < text.size()) add((piece << 8 | static_cast<unsigned char>(text[i + 1])) & 0xffff);
  }
}

}  // namespace kel::memgine
