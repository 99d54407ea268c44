// The entry points that every agent-side record offers, defined once: a
// reader at the current position of any input, a whole-text parse (only
// whitespace may follow the value), the compact text writer and the value
// writer. Each record header names its own entry points after these:
//
//   inline constexpr auto parse_agent_spec_json = parse_record<AgentSpec>;
#pragma once

#include <string>
#include <string_view>

#include "core/json/reader.h"

namespace kel::formats {

template <class T>
json::ReadStatus read_record(json::Deserializer& de, T& out) {
  return json::Codec<T>::read(de, out);
}

template <class T>
json::ReadResult<T> parse_record(std::string_view text) {
  return json::read_text<T>(text);
}

template <class T>
std::string write_record(const T& record) {
  return json::write_compact(record);
}

template <class T>
json::Value record_to_value(const T& record) {
  return json::to_value(record);
}

}  // namespace kel::formats
