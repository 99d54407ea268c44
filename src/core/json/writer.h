// JSON text writers of the system.
//
// Writer emits JSON text token by token, in the order it is told (records
// come out with their fields in declaration order). Compact style has no
// whitespace at all; pretty style puts every array element and object member
// on its own line, indented two spaces per level, "key": value with one space,
// [] and {} for empty containers, and no line break after the last bracket.
// Strings escape '"', '\\', \b \t \n \f \r and other control characters as
// \u00XX (lowercase hex); everything else, non-ASCII included, is written as
// its UTF-8 bytes. Floats use the shortest round-trip layout of
// number_format.h; non-finite floats are written as null.
//
// ValueBuilder accepts the same calls and builds a Value instead (objects then
// keep their keys sorted, as every Value does). The caller is responsible for
// well-formed call sequences (a key before each member value).
//
// `written_text` runs one whole write on a writer that borrows the calling
// thread's kept buffers, so that writes made one after another reuse their
// room instead of growing fresh strings; the text comes back copied at its
// size. A write made while the thread's buffers are lent (from inside
// another) gets buffers of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"

namespace kel::json {

enum class Style { compact, pretty };

// A key name that needs no escaping (no '"', '\\' or control character), checked when the
// program is compiled: `Writer::plain_key` writes it without looking at its characters.
class PlainKey {
 public:
  template <std::size_t N>
  consteval PlainKey(const char (&name)[N]) : name_(name, N - 1) {
    for (const char c : name_) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        throw "a plain key needs no escaping";
      }
    }
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& plain_key(PlainKey name);
  // A key already written by `lasting_quoted_key` (a record's member names,
  // quoted once), with the comma in front of it.
  Writer& quoted_key(std::string_view separated);
  Writer& string(std::string_view text);
  Writer& boolean(bool v);
  Writer& null();
  Writer& u64(std::uint64_t v);
  Writer& i64(std::int64_t v);
  Writer& f64(double v);
  Writer& f32(float v);
  Writer& value(const Value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  friend std::string written_text(Style, void (*)(Writer&, const void*), const void*);

  void before_value();
  void after_key();
  void open(char bracket);
  void close(char bracket);

  Style style_;
  std::string out_;
  std::vector<char> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

class ValueBuilder {
 public:
  ValueBuilder& begin_object();
  ValueBuilder& end_object();
  ValueBuilder& begin_array();
  ValueBuilder& end_array();
  ValueBuilder& key(std::string_view name);
  ValueBuilder& string(std::string_view text) { return put(Value(std::string(text))); }
  ValueBuilder& boolean(bool v) { return put(Value(v)); }
  ValueBuilder& null() { return put(Value(nullptr)); }
  ValueBuilder& u64(std::uint64_t v) { return put(Value(v)); }
  ValueBuilder& i64(std::int64_t v);
  ValueBuilder& f64(double v) { return put(Value(v)); }
  ValueBuilder& f32(float v) { return put(Value(static_cast<double>(v))); }
  ValueBuilder& value(const Value& v) { return put(Value(v)); }

  Value take() { return std::move(root_); }

 private:
  ValueBuilder& put(Value v);
  Value root_;
  std::vector<Value*> open_;
  std::string pending_key_;
};

// Appends `text` as a quoted, escaped JSON string.
void append_quoted(std::string& out, std::string_view text);

// ',' then `name` quoted as by `append_quoted` and followed by ':', held for
// the rest of the process (for descriptors that are never freed): the form
// `Writer::quoted_key` takes, which leaves the comma out before a first member.
std::string_view lasting_quoted_key(std::string_view name);

// Runs `write(writer, value)` as described above and returns the text.
std::string written_text(Style style, void (*write)(Writer&, const void*), const void* value);

std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace kel::json
