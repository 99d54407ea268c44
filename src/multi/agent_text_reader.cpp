#include "multi/agent_text_reader.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "core/ascii.h"
#include "core/json/string_scan.h"
#include "core/utf8.h"

namespace kel::multi {

namespace {

using formats::AgentOutput;
using formats::AgentSpec;

// A cursor over a text in the common shape. Each read skips the whitespace
// before its token and returns false at the first byte the shape does not
// allow, which ends the shape reading (the record reader then starts over).
class ShapeCursor {
 public:
  explicit ShapeCursor(std::string_view text) : text_(text) {}

  bool at_end() {
    skip_space();
    return i_ == text_.size();
  }

  bool literal(char c) {
    skip_space();
    if (i_ == text_.size() || text_[i_] != c) return false;
    ++i_;
    return true;
  }

  bool word(std::string_view w) {
    skip_space();
    if (text_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // A string without escapes or control characters; valid UTF-8 is checked
  // as the record reader checks it.
  bool plain_string(std::string_view& out) {
    if (!literal('"')) return false;
    const json::PlainRun run = json::scan_plain_run(text_, i_);
    if (run.end == text_.size() || text_[run.end] != '"') return false;
    out = text_.substr(i_, run.end - i_);
    if (!run.ascii && !core::is_valid_utf8(out)) return false;
    i_ = run.end + 1;
    return true;
  }

  bool text(std::string& out) {
    std::string_view v;
    if (!plain_string(v)) return false;
    out.assign(v);
    return true;
  }

  // `"name":`, the key compared in place (a plain string equal to `name` is
  // exactly these bytes).
  bool key(std::string_view name) {
    if (!literal('"')) return false;
    const std::size_t close = i_ + name.size();
    if (close >= text_.size() || text_[close] != '"' || text_.compare(i_, name.size(), name) != 0)
      return false;
    i_ = close + 1;
    return literal(':');
  }

  // A member after the first: `,"name":`.
  bool next_key(std::string_view name) { return literal(',') && key(name); }

  bool flag(bool& out) {
    if (word("true")) {
      out = true;
      return true;
    }
    out = false;
    return word("false");
  }

  // A decimal integer within u32, without sign, fraction or exponent.
  bool u32(std::uint32_t& out) {
    std::uint64_t value = 0;
    if (!digits(value, 10) || value > std::numeric_limits<std::uint32_t>::max()) return false;
    if (i_ < text_.size() && (text_[i_] == '.' || text_[i_] == 'e' || text_[i_] == 'E'))
      return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // A number without sign or exponent: an integer as the reader gives it to a
  // float member (the integer converted), a fraction converted from its text
  // as the reader converts it.
  bool plain_double(double& out) {
    skip_space();
    const std::size_t start = i_;
    std::uint64_t integer = 0;
    if (!digits(integer, 15)) return false;
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) return false;
    if (i_ == text_.size() || text_[i_] != '.') {
      out = static_cast<double>(integer);
      return true;
    }
    ++i_;
    const std::size_t fraction = i_;
    while (i_ < text_.size() && core::is_ascii_digit(text_[i_])) ++i_;
    if (i_ == fraction) return false;
    if (i_ < text_.size() && (text_[i_] == 'e' || text_[i_] == 'E')) return false;
    const char* end = text_.data() + i_;
    const auto [ptr, ec] = std::from_chars(text_.data() + start, end, out);
    return ec == std::errc() && ptr == end;
  }

 private:
  void skip_space() {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++i_;
    }
  }

  // At most `limit` digits, no leading zero, and no further digit after them.
  bool digits(std::uint64_t& value, std::size_t limit) {
    skip_space();
    const std::size_t start = i_;
    value = 0;
    while (i_ < text_.size() && core::is_ascii_digit(text_[i_]) && i_ - start < limit) {
      value = value * 10 + static_cast<std::uint64_t>(text_[i_] - '0');
      ++i_;
    }
    const std::size_t count = i_ - start;
    if (count == 0 || (count > 1 && text_[start] == '0')) return false;
    return i_ == text_.size() || !core::is_ascii_digit(text_[i_]);
  }

  std::string_view text_;
  std::size_t i_ = 0;
};

bool tools_in_shape(ShapeCursor& c, std::vector<std::string>& tools) {
  if (!c.literal('[')) return false;
  if (c.literal(']')) return true;
  do {
    if (!c.text(tools.emplace_back())) return false;
  } while (c.literal(','));
  return c.literal(']');
}

bool spec_in_shape(ShapeCursor& c, AgentSpec& spec) {
  if (!(c.literal('{') && c.key("name") && c.text(spec.name))) return false;
  if (!(c.next_key("system_prompt") && c.text(spec.system_prompt))) return false;
  if (!(c.next_key("tools") && tools_in_shape(c, spec.tools))) return false;
  if (!(c.next_key("max_turns") && c.u32(spec.max_turns))) return false;
  if (!(c.next_key("metadata") && c.literal('{') && c.literal('}'))) return false;
  if (c.literal('}')) return true;
  return c.next_key("cache_control") && c.flag(spec.cache_control) && c.literal('}');
}

}  // namespace

bool specs_in_common_shape(std::string_view text, std::vector<AgentSpec>& out) {
  ShapeCursor c(text);
  out.clear();
  if (!c.literal('[')) return false;
  if (!c.literal(']')) {
    do {
      if (!spec_in_shape(c, out.emplace_back())) return false;
    } while (c.literal(','));
    if (!c.literal(']')) return false;
  }
  return c.at_end();
}

bool output_in_common_shape(std::string_view text, AgentOutput& out) {
  ShapeCursor c(text);
  out = AgentOutput{};
  if (!(c.literal('{') && c.key("name") && c.text(out.name))) return false;
  if (!(c.next_key("answer") && c.text(out.answer))) return false;
  if (!(c.next_key("turns") && c.u32(out.turns))) return false;
  if (!(c.next_key("tool_calls") && c.u32(out.tool_calls))) return false;
  if (!(c.next_key("duration_ms") && c.plain_double(out.duration_ms))) return false;
  if (!c.literal('}')) {
    if (!c.next_key("error")) return false;
    if (!c.word("null") && !c.text(out.error.emplace())) return false;
    if (!c.literal('}')) return false;
  }
  return c.at_end();
}

json::ReadResult<std::vector<AgentSpec>> read_agent_specs_text(std::string_view text) {
  std::vector<AgentSpec> specs;
  if (specs_in_common_shape(text, specs)) return specs;
  return formats::parse_agent_specs_json(text);
}

json::ReadResult<AgentOutput> read_agent_output_text(std::string_view text) {
  AgentOutput output;
  if (output_in_common_shape(text, output)) return output;
  return formats::parse_agent_output_json(text);
}

}  // namespace kel::multi
