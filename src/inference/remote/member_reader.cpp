/*
 * Pulls chosen values out of JSON text in one forward pass, with no tree built. `read_whole` opens
 * a reader on the text and hands it to a callback, which calls the `read_*` functions; each passes
 * a short-lived visitor to `deserialize_any`, and the visitor for objects or arrays calls back for
 * each member or element. Those callbacks call the same functions again, so nesting in the text
 * becomes recursion here. Every callback must consume the value it is given, if only with
 * `skip_value`, because the reader continues from where it stopped. Syntax errors travel back up
 * as the returned status, while a value of an unwanted kind is consumed and counts as success.
 */
#include "inference/remote/member_reader.h"

#include "core/json/text_deserializer.h"

namespace kel::inference::remote {

namespace {

using json::Deserializer;
using json::MapAccess;
using json::ReadStatus;
using json::SeqAccess;

// One `key` string serves the whole object and is overwritten by the next member, so `member` must
// copy a name it wants to keep beyond its call.
ReadStatus read_members(MapAccess& map, MemberFn member) {
  std::string key;
  for (;;) {
    auto more = map.next_key(key);
    if (!more) return json::read_fail(std::move(more).error());
    if (!*more) return json::read_ok();
    auto read = [&](Deserializer& de) { return member(key, de); };
    if (auto s = map.next_value(read); !s) return s;
  }
}

// `element` runs inside `next_element`, so the end is known only from its result: `[7, 8]` calls
// it with positions 0 and 1, and the third round returns.
ReadStatus read_elements(SeqAccess& seq, ElementFn element) {
  for (std::size_t position = 0;; ++position) {
    auto read = [&](Deserializer& de) { return element(position, de); };
    auto more = seq.next_element(read);
    if (!more) return json::read_fail(std::move(more).error());
    if (!*more) return json::read_ok();
  }
}

// These two close the recursion: `skip_value` visits a container, whose contents come back here
// and go to `skip_value` again.
const auto skip_member = [](std::string_view, Deserializer& de) { return skip_value(de); };
const auto skip_element = [](std::size_t, Deserializer& de) { return skip_value(de); };

// Takes a value of every kind; arrays and objects are walked element by element (through the
// reader, which counts their nesting) and their contents dropped.
struct SkipVisitor : json::Visitor {
  std::string expecting() const override { return "any valid JSON value"; }
  ReadStatus visit_bool(bool) override { return json::read_ok(); }
  ReadStatus visit_u64(std::uint64_t) override { return json::read_ok(); }
  ReadStatus visit_i64(std::int64_t) override { return json::read_ok(); }
  ReadStatus visit_f64(double) override { return json::read_ok(); }
  ReadStatus visit_str(std::string_view) override { return json::read_ok(); }
  ReadStatus visit_unit() override { return json::read_ok(); }
  ReadStatus visit_seq(SeqAccess& seq) override { return read_elements(seq, skip_element); }
  ReadStatus visit_map(MapAccess& map) override { return read_members(map, skip_member); }
};

// Only strings are overridden; other kinds fall to the base, which still walks arrays and objects
// to their end and leaves `out` as `read_text` reset it.
struct TextVisitor final : SkipVisitor {
  explicit TextVisitor(std::optional<std::string>& out) : out(out) {}
  ReadStatus visit_str(std::string_view v) override {
    out.emplace(v);
    return json::read_ok();
  }
  std::optional<std::string>& out;
};

// As a parsed value holds it: a non-negative integer is unsigned whatever form it was read in.
struct CountVisitor final : SkipVisitor {
  explicit CountVisitor(std::uint64_t& out) : out(out) {}
  ReadStatus visit_u64(std::uint64_t v) override {
    out = v;
    return json::read_ok();
  }
  ReadStatus visit_i64(std::int64_t v) override {
    // A negative number keeps the 0 that `read_count` stored first: -3 gives 0, 5 gives 5. One
    // delivered as a double goes to the base visitor and also leaves 0.
    if (v >= 0) out = static_cast<std::uint64_t>(v);
    return json::read_ok();
  }
  std::uint64_t& out;
};

struct ObjectVisitor final : SkipVisitor {
  explicit ObjectVisitor(MemberFn member) : member(member) {}
  ReadStatus visit_map(MapAccess& map) override { return read_members(map, member); }
  MemberFn member;
};

struct ArrayVisitor final : SkipVisitor {
  explicit ArrayVisitor(ElementFn element) : element(element) {}
  ReadStatus visit_seq(SeqAccess& seq) override { return read_elements(seq, element); }
  ElementFn element;
};

}  // namespace

ReadStatus skip_value(Deserializer& de) {
  SkipVisitor visitor;
  return de.deserialize_any(visitor);
}

ReadStatus read_text(Deserializer& de, std::optional<std::string>& out) {
  // Clearing first matters for a repeated key: after "a" and then null, `out` is empty and does
  // not keep "a".
  out.reset();
  TextVisitor visitor(out);
  return de.deserialize_any(visitor);
}

ReadStatus read_count(Deserializer& de, std::uint64_t& out) {
  out = 0;
  CountVisitor visitor(out);
  return de.deserialize_any(visitor);
}

ReadStatus read_object(Deserializer& de, MemberFn member) {
  ObjectVisitor visitor(member);
  return de.deserialize_any(visitor);
}

ReadStatus read_array(Deserializer& de, ElementFn element) {
  ArrayVisitor visitor(element);
  return de.deserialize_any(visitor);
}

ReadStatus read_counts(Deserializer& de, std::string_view first_key, std::uint64_t& first,
                       std::string_view second_key, std::uint64_t& second) {
  // Both are cleared before reading, so a second object holding only `first_key` with 5 gives 5
  // and 0, with nothing left from an earlier one.
  first = second = 0;
  return read_object(de, [&](std::string_view key, Deserializer& value) {
    if (key == first_key) return read_count(value, first);
    if (key == second_key) return read_count(value, second);
    return skip_value(value);
  });
}

ReadStatus read_token_usage(Deserializer& de, const TokenUsageKeys& keys,
                            formats::TokenUsage& usage) {
  // The total is taken only from its own member and never summed: prompt 10 and completion 5
  // without a total leave `total_tokens` at 0.
  usage = {};
  return read_object(de, [&](std::string_view key, Deserializer& value) {
    if (key == keys.prompt) return read_count(value, usage.prompt_tokens);
    if (key == keys.completion) return read_count(value, usage.completion_tokens);
    if (key == keys.total) return read_count(value, usage.total_tokens);
    return skip_value(value);
  });
}

ReadStatus read_whole(std::string_view text, json::FnRef<ReadStatus(Deserializer&)> read) {
  json::TextDeserializer de(text);
  if (auto s = read(de); !s) return s;
  // Reached only after `read` succeeded, so trailing text as in `{} x` fails here, when the
  // callback has already filled its outputs. Callers must check the status before using them.
  return de.end();
}

bool read_whole_text(std::string_view text, json::FnRef<ReadStatus(Deserializer&)> read) {
  return read_whole(text, read).ok();
}

}  // namespace kel::inference::remote
