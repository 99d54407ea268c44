// Entry points of the JSON reader and record codec.
//
//   parse_value(text)     any JSON text into a Value
//   read_text<T>(text)    a whole text into T (a record, a list of records, ...)
//   read_value<T>(value)  an already parsed Value into T (no positions)
//   write_compact(r) / write_pretty(r) / to_value(r)   the writers of a record
//
// Whole-text reads allow whitespace around the value and fail with
// "trailing characters" on anything else. See codec.h for the record rules.
#pragma once

#include <string>
#include <string_view>

#include "core/json/codec.h"
#include "core/json/tagged.h"
#include "core/json/text_deserializer.h"
#include "core/json/value.h"
#include "core/json/writer.h"

namespace kel::json {

template <class T>
ReadResult<T> read_text(std::string_view text) {
  TextDeserializer de(text);
  T out{};
  if (auto s = Codec<T>::read(de, out); !s) return read_fail(std::move(s).error());
  if (auto s = de.end(); !s) return read_fail(std::move(s).error());
  return out;
}

inline ReadResult<Value> parse_value(std::string_view text) {
  return read_text<Value>(text);
}

template <class T>
ReadResult<T> read_value(Value value) {
  ValueDeserializer de(std::move(value));
  T out{};
  if (auto s = Codec<T>::read(de, out); !s) return read_fail(std::move(s).error());
  return out;
}

template <class T>
void write_through_codec(Writer& w, const void* v) {
  Codec<T>::write(w, *static_cast<const T*>(v));
}

template <class T>
std::string write_compact(const T& v) {
  return written_text(Style::compact, &write_through_codec<T>, &v);
}

template <class T>
std::string write_pretty(const T& v) {
  return written_text(Style::pretty, &write_through_codec<T>, &v);
}

template <class T>
Value to_value(const T& v) {
  ValueBuilder b;
  Codec<T>::write(b, v);
  return b.take();
}

}  // namespace kel::json
