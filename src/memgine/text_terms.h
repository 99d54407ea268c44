// Word-level text helpers of retrieval and fact scoring: the term sets of
// queries and nodes, stems, synonym variants, word overlap and file-path
// matching. All are pure functions; sets come out sorted, so every sum over
// them runs in one fixed order.
//
// Every word of a query and of a node text is compared bare (bare_word): the
// punctuation and symbols around it and an English possessive do not keep
// "libcurl4?" or "libcurl4's" from matching "libcurl4". Lower-casing is
// Unicode's full mapping (ASCII text takes a fast path with the same result).
// A query word found inside a text is a byte-exact substring; one shorter
// than kShortestInnerWord characters counts only as a whole word there (one
// of the text's words as word_overlap splits them), so "in" and "use" are
// not found in "interface" and "user". A word with a character of a script
// written without spaces (core::is_of_unspaced_script) is found inside text
// however short: there a sentence is one word ("苹果" in "我每天早上吃苹果和香蕉"),
// and Korean joins particles to nouns ("서울" in "서울에서").
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "memgine/memory_graph.h"

namespace kel::memgine {

// A quick hash of short words for the per-query lookup tables. Those tables
// hold a few dozen words, so speed matters more than strength.
inline std::uint64_t word_hash(std::string_view word) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ word.size();
  std::size_t i = 0;
  for (; i + 8 <= word.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, word.data() + i, 8);
    h = (h ^ chunk) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  for (; i < word.size(); ++i) h = (h ^ static_cast<unsigned char>(word[i])) * 0x100000001b3ull;
  return h ^ (h >> 32);
}

// A small map from texts to values for the words of one query, looked up
// with a hash made in advance (word_hash of the text) and then compared byte
// for byte, so a lookup costs a probe and no hashing. Values keep the order
// in which their texts came in. References end at the next insertion.
template <class V>
class WordMap {
 public:
  // The value of `text`, made (value-initialised) when the text is new.
  V& operator[](std::string_view text) {
    const std::uint64_t hash = word_hash(text);
    if (!places_.empty())
      if (std::uint32_t entry = places_[place_of(text, hash)]; entry != 0)
        return entries_[entry - 1].value;
    if ((entries_.size() + 1) * 4 > places_.size()) grow();
    entries_.push_back(Entry{std::string(text), hash, V{}});
    places_[place_of(text, hash)] = static_cast<std::uint32_t>(entries_.size());
    return entries_.back().value;
  }
  const V* find(std::string_view text, std::uint64_t hash) const {
    if (places_.empty()) return nullptr;
    std::uint32_t entry = places_[place_of(text, hash)];
    return entry == 0 ? nullptr : &entries_[entry - 1].value;
  }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string text;
    std::uint64_t hash;
    V value;
  };
  // The place that holds `text`, or the empty place where it would go.
  std::size_t place_of(std::string_view text, std::uint64_t hash) const {
    const std::size_t mask = places_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      std::uint32_t entry = places_[at];
      if (entry == 0) return at;
      const Entry& e = entries_[entry - 1];
      if (e.hash == hash && e.text == text) return at;
    }
  }
  void grow() {
    places_.assign(std::max<std::size_t>(32, places_.size() * 2), 0);
    for (std::size_t i = 0; i < entries_.size(); ++i)
      places_[place_of(entries_[i].text, entries_[i].hash)] = static_cast<std::uint32_t>(i + 1);
  }
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> places_;  // 1 + an entry, or 0; a power of two, at most a quarter full
};

// The bytes and adjacent byte pairs of a text, hashed into 256 bits: a text
// that lacks one of another's cannot hold that other as a substring.
class PairFilter {
 public:
  PairFilter() = default;
  // Out of line: inlined into a constructor that has just moved a string in,
  // g++ 12 takes the string's bytes for uninitialised (-Wmaybe-uninitialized).
  explicit PairFilter(std::string_view text);
  // Whether every byte and pair of `part` may be here.
  bool may_hold(const PairFilter& part) const {
    return ((bits_[0] & part.bits_[0]) == part.bits_[0]) &
           ((bits_[1] & part.bits_[1]) == part.bits_[1]) &
           ((bits_[2] & part.bits_[2]) == part.bits_[2]) &
           ((bits_[3] & part.bits_[3]) == part.bits_[3]);
  }

 private:
  void add(std::uint32_t piece) {
    std::uint32_t bit = (piece * 0x9e3779b1u) >> 24;
    bits_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  std::array<std::uint64_t, 4> bits_{};
};

// The fewest characters (code points) of a query word of a spaced script
// that may match inside a longer word.
inline constexpr std::size_t kShortestInnerWord = 4;

// A query word searched for in many texts, with its pairs made once.
struct SubstringProbe {
  std::string text;
  PairFilter pairs;
  std::uint64_t hash;    // word_hash of the text
  bool whole_word_only;  // shorter than kShortestInnerWord characters, none of an unspaced script
  explicit SubstringProbe(std::string_view t);
};

// A sorted list of distinct texts.
using TermSet = std::vector<std::string>;
bool has_term(const TermSet& set, std::string_view term);

std::string lower_text(std::string_view text);

// The word without the punctuation and symbols at either end (nor the marks
// and format characters on them: "day☀️" gives "day") and without an English
// possessive ("'s" or "’s"): "(libcurl4's)?" gives "libcurl4"; punctuation
// inside it stays ("node.js", "c++/cli"), and so does a run of '+' or '#'
// that ends a name ("C++?" gives "C++", "C#'s" gives "C#"). A word of
// symbols alone that holds one beyond ASCII (an emoji, "€") keeps them, only
// its punctuation and ASCII symbols trimmed ("(❤️)!" gives "❤️"); one of
// punctuation, ASCII symbols, marks or format characters alone gives "".
std::string_view bare_word(std::string_view word);

// Bare pieces split at white space and at , - . / : _, lower-cased, empty ones dropped.
TermSet query_terms(std::string_view text);
// `lowered` is already lower-case. Code: runs of letters and digits of at
// least 2 bytes that are no stop word of the language; otherwise query_terms.
TermSet node_terms(std::string_view lowered, ContentType type);
// Each term of node_terms, duplicates included, without building the set.
void for_each_node_term(std::string_view lowered, ContentType type,
                        const std::function<void(std::string_view)>& visit);
// Cuts the first listed suffix that leaves at least 3 bytes, else a final
// "s" (not "ss"); words under 4 bytes stay as they are.
std::string stem_word(std::string_view word);
// stem_word of a word that is already lower-case: always a prefix of it.
std::string_view stem_of_lowered(std::string_view lowered);
// Every member of every synonym group that holds the word or its stem.
TermSet synonym_variants(std::string_view word);
// The words of a query for word_overlap, prepared once when one query is
// compared with many texts: for each word, which query words it satisfies as
// a text's word (a synonym variant, or the query word itself when it is too
// short to be looked for inside words) and as a text's stem (the query word's
// stem or a variant's stem).
struct OverlapQuery {
  using MetBy = WordMap<std::vector<std::uint32_t>>;
  std::vector<SubstringProbe> words;
  MetBy met_by_word, met_by_stem;
};
OverlapQuery overlap_query(std::string_view query);

// The words of one node text, made once so that many queries read them:
// the lower-cased key + " " + content, retrieval's terms (for_each_node_term)
// and their stems, and word overlap's words (bare, split at white space and
// ASCII punctuation but for a run of '+' or '#' that ends a word) and their
// stems, each list sorted and distinct. Every list holds places in one owned
// text, so copies and moves stay valid.
class TextWords {
 public:
  TextWords(std::string_view key, std::string_view content, ContentType type);

  std::string_view lowered() const { return std::string_view(text_).substr(0, lowered_size_); }
  // Whether the lowered text holds the probe's text (byte-exact), or has it
  // among its words when the probe is that short.
  bool holds(const SubstringProbe& probe) const {
    if (!pairs_.may_hold(probe.pairs)) return false;
    if (probe.whole_word_only) return has_word(probe);
    return lowered().find(probe.text) != std::string_view::npos;
  }
  enum class List : std::uint8_t { terms, term_stems, words, word_stems };
  // visit(text, word_hash(text)) for each member of the list.
  template <class Visit>
  void for_each(List list, Visit visit) const {
    const auto which = static_cast<std::size_t>(list);
    for (std::uint32_t i = starts_[which]; i < starts_[which + 1]; ++i)
      visit(view(pieces_[i]), pieces_[i].hash);
  }

 private:
  struct Piece {
    std::uint32_t at = 0, size = 0;
    std::uint64_t hash = 0;
  };
  std::string_view view(Piece p) const { return std::string_view(text_).substr(p.at, p.size); }
  void add_list(List list, std::vector<Piece> places);
  // Whether the probe's text is in the words list.
  bool has_word(const SubstringProbe& probe) const;

  std::string text_;  // the lowered text, then any term that lower-casing changed again
  std::size_t lowered_size_ = 0;
  PairFilter pairs_;  // of the lowered text
  // The four lists one after the other (one block to read per node), sorted
  // and distinct each; list i is pieces_[starts_[i], starts_[i + 1]).
  std::vector<Piece> pieces_;
  std::array<std::uint32_t, 5> starts_{};
};

// The share of the query's words found in a + " " + b (substring or whole word, stem or synonym).
float word_overlap(const OverlapQuery& query, const TextWords& text);
float word_overlap(const OverlapQuery& query, std::string_view a, std::string_view b);
float word_overlap(std::string_view query, std::string_view a, std::string_view b);
bool looks_like_path(std::string_view word);
// Path-like words of the query, quotes trimmed from both ends, in query order.
std::vector<std::string> path_words(std::string_view query);
float path_match_score(const std::vector<std::string>& paths,
                       const std::vector<std::string>& patterns);

}  // namespace kel::memgine
