/*
 * Cuts text into pieces by running a list of steps over it. from_json flattens the configuration,
 * nested sequences included, into steps_ and records whether a ByteLevel entry was present. split
 * feeds the pieces from each step to the next, so their order decides the result. A step either
 * puts a space in front or finds pattern matches and cuts around them as its behavior says. Pieces
 * keep their raw bytes; nothing here maps them to the byte-level alphabet.
 */
#include "inference/tokenizer/pre_tokenizer.h"

#include <oniguruma.h>

#include <mutex>

#include "core/json/value.h"
#include "core/unicode.h"
#include "inference/tokenizer/json_fields.h"

namespace kel::inference {

// A compiled Oniguruma pattern (UTF-8, Ruby syntax: the engine and syntax Hugging Face uses).
class OnigPattern {
 public:
  static Result<std::shared_ptr<OnigPattern>> compile(const std::string& pattern) {
    static std::once_flag once;
    // The encoding has to be set up before a pattern is compiled; call_once keeps concurrent loads
    // from doing it twice.
    std::call_once(once, [] {
      OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
      onig_initialize(encodings, 1);
    });
    auto p = std::shared_ptr<OnigPattern>(new OnigPattern());
    OnigErrorInfo info;
    const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
    int rc = onig_new(&p->regex_, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                      ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
      OnigUChar msg[ONIG_MAX_ERROR_MESSAGE_LEN];
      onig_error_code_to_str(msg, rc, &info);
      // The destructor frees a non-null regex_, and a failed compile leaves nothing to free.
      p->regex_ = nullptr;
      return Err("invalid split pattern: " + std::string(reinterpret_cast<char*>(msg)));
    }
    return p;
  }
  ~OnigPattern() {
    if (regex_) onig_free(regex_);
  }
  // Appends the [begin, end) byte ranges of every non-overlapping match, left to right.
  void find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
    OnigRegion* region = onig_region_new();
    const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end = str + text.size();
    size_t pos = 0;
    while (pos <= text.size()) {
      // The whole text is passed with a start offset, not a substring, so look-behind and anchors
      // still see what precedes pos.
      int r = onig_search(regex_, str, end, str + pos, end, region, ONIG_OPTION_NONE);
      if (r < 0) break;
      const size_t b = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
      if (e > b) {
        out.emplace_back(b, e);
        pos = e;
      } else {  // an empty match: step over one character
        // At the end of the text there is no character left to step over.
        if (b >= text.size()) break;
        pos = b + core::decode_utf8_at(text, b).length;
      }
    }
    // The 1 frees the region itself as well as its arrays.
    onig_region_free(region, 1);
  }

 private:
  OnigPattern() = default;
  regex_t* regex_ = nullptr;
};

namespace {

// The split pattern of the GPT-2 byte-level pre-tokenizer (use_regex).
constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// How matches and the text between them become pieces. Splitting "a-b" on "-" gives a, b for
// Removed; a, -, b for Isolated; a-, b for MergedWithPrevious; and a, -b for MergedWithNext.
// Contiguous is like Isolated but joins touching matches: "a--b" gives a, --, b.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> behavior_of(const std::string& s) {
  if (s == "Removed") return Behavior::Removed;
  if (s == "Isolated") return Behavior::Isolated;
  if (s == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (s == "MergedWithNext") return Behavior::MergedWithNext;
  if (s == "Contiguous") return Behavior::Contiguous;
  return Err("unsupported split behavior " + s);
}

// Makes a String pattern match literally: "a.b" becomes "a\.b", where the bare dot would also
// match "axb". Bytes of multi-byte UTF-8 characters are never in the list, so they pass through
// whole.
std::string escape_literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}-/").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

struct PreTokenizer::Step {
  enum class Kind { Split, PrefixSpace } kind = Kind::Split;
  // Null for PrefixSpace; a Split step needs it before apply runs. Copies of a step share one
  // compiled regex.
  std::shared_ptr<OnigPattern> pattern;
  Behavior behavior = Behavior::Isolated;
  bool invert = false;

  // Splits one piece by this step into `out`.
  void apply(const std::string& piece, std::vector<std::string>& out) const {
    // Applies to each piece it is given, so after an earlier split they all get the space, not
    // just the first. An empty piece becomes a single space.
    if (kind == Kind::PrefixSpace) {
      out.push_back(!piece.empty() && piece[0] == ' ' ? piece : " " + piece);
      return;
    }
    std::vector<std::pair<size_t, size_t>> matches;
    pattern->find_all(piece, matches);
    // Sections: (begin, end, is_match) covering the piece.
    std::vector<std::tuple<size_t, size_t, bool>> sections;
    size_t last = 0;
    for (auto [b, e] : matches) {
      // Gaps become non-match sections, and touching matches leave no empty one between them.
      // Matching digits in "ab12c" gives (0, 2, false), (2, 4, true), (4, 5, false).
      if (b > last) sections.emplace_back(last, b, false);
      sections.emplace_back(b, e, true);
      last = e;
    }
    if (last < piece.size()) sections.emplace_back(last, piece.size(), false);
    // Lets a pattern describe what to keep: \w+ inverted with Removed turns "hi yo" into hi, yo,
    // because the space now counts as the match.
    if (invert) {
      for (auto& s : sections) std::get<2>(s) = !std::get<2>(s);
    }
    // Merging happens in this local list, so text is not joined to parts of an earlier piece
    // already in out.
    std::vector<std::string> parts;
    bool previous_match = false;
    for (size_t i = 0; i < sections.size(); ++i) {
      auto [b, e, is_match] = sections[i];
      std::string text = piece.substr(b, e - b);
      switch (behavior) {
        case Behavior::Removed:
          if (!is_match) parts.push_back(std::move(text));
          break;
        case Behavior::Isolated:
          parts.push_back(std::move(text));
          break;
        case Behavior::MergedWithPrevious:
          if (is_match && !parts.empty())
            parts.back() += text;
          else
            parts.push_back(std::move(text));
          break;
        case Behavior::MergedWithNext:
          if (previous_match && !parts.empty())
            parts.back() += text;
          else
            parts.push_back(std::move(text));
          break;
        case Behavior::Contiguous:
          if (is_match && previous_match && !parts.empty())
            parts.back() += text;
          else
            parts.push_back(std::move(text));
          break;
      }
      previous_match = is_match;
    }
    for (auto& p : parts) {
      if (!p.empty()) out.push_back(std::move(p));
    }
  }
};

// Defaulted here, after Step is defined, because destroying or moving a vector of steps needs the
// complete type.
PreTokenizer::PreTokenizer() = default;
PreTokenizer::~PreTokenizer() = default;
PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;

namespace {

// Walks Sequences depth first, so steps land in written order. A failure can leave steps partly
// filled; from_json then returns the error and drops them.
Status add_steps(const json::Value& v, std::vector<PreTokenizer::Step>& steps, bool& byte_level) {
  if (!v.is_object() || !v.contains("type") || !v["type"].is_string())
    return Err(std::string("pre-tokenizer without a type"));
  const std::string type = v["type"].get<std::string>();
  if (type == "Sequence") {
    if (!v.contains("pretokenizers") || !v["pretokenizers"].is_array())
      return Err(std::string("Sequence pre-tokenizer without pretokenizers"));
    for (const auto& p : v["pretokenizers"]) {
      if (auto st = add_steps(p, steps, byte_level); !st) return st;
    }
    return {};
  }
  if (type == "Split") {
    PreTokenizer::Step step;
    std::string pattern;
    const json::Value& p = v.value("pattern", json::Value());
    if (p.is_object() && p.contains("Regex") && p["Regex"].is_string())
      pattern = p["Regex"].get<std::string>();
    else if (p.is_object() && p.contains("String") && p["String"].is_string())
      pattern = escape_literal(p["String"].get<std::string>());
    else
      return Err(std::string("Split pre-tokenizer without a pattern"));
    auto compiled = OnigPattern::compile(pattern);
    if (!compiled) return Err(compiled.error());
    step.pattern = *compiled;
    auto behavior_name = string_member(v, "behavior", "Isolated", "Split pre-tokenizer");
    if (!behavior_name) return Err(behavior_name.error());
    auto behavior = behavior_of(*behavior_name);
    if (!behavior) return Err(behavior.error());
    step.behavior = *behavior;
    auto invert = bool_member(v, "invert", false, "Split pre-tokenizer");
    if (!invert) return Err(invert.error());
    step.invert = *invert;
    steps.push_back(std::move(step));
    return {};
  }
  if (type == "ByteLevel") {
    // Set even when the entry adds no step, and not reset by later entries.
    byte_level = true;
    auto prefix_space = bool_member(v, "add_prefix_space", false, "ByteLevel pre-tokenizer");
    if (!prefix_space) return Err(prefix_space.error());
    auto use_regex = bool_member(v, "use_regex", true, "ByteLevel pre-tokenizer");
    if (!use_regex) return Err(use_regex.error());
    // The space goes in before the regex split so that the first word is cut like the others: "Hi
    // you" becomes " Hi you", then " Hi" and " you".
    if (*prefix_space) {
      PreTokenizer::Step step;
      step.kind = PreTokenizer::Step::Kind::PrefixSpace;
      steps.push_back(std::move(step));
    }
    if (*use_regex) {
      auto compiled = OnigPattern::compile(kGpt2Pattern);
      if (!compiled) return Err(compiled.error());
      // Keeps the default Isolated behavior, so text the pattern does not match would stay as its
      // own piece.
      PreTokenizer::Step step;
      step.pattern = *compiled;
      steps.push_back(std::move(step));
    }
    return {};
  }
  return Err("unsupported pre-tokenizer " + type);
}

}  // namespace

Result<PreTokenizer> PreTokenizer::from_json(const json::Value& value) {
  PreTokenizer p;
  if (value.is_null()) return p;
  if (auto st = add_steps(value, p.steps_, p.byte_level_); !st) return Err(st.error());
  return p;
}

void PreTokenizer::split(std::string_view text, std::vector<std::string>& out) const {
  std::vector<std::string> pieces{std::string(text)};
  std::vector<std::string> next;
  for (const Step& step : steps_) {
    // apply appends, so the buffer is emptied for each step; the swap then makes its output the
    // next input.
    next.clear();
    for (const std::string& p : pieces) step.apply(p, next);
    pieces.swap(next);
  }
  // Without steps the text comes out as one piece, and empty text gives none.
  for (auto& p : pieces) {
    if (!p.empty()) out.push_back(std::move(p));
  }
}

}  // namespace kel::inference
