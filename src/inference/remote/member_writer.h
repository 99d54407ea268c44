// Writing provider JSON member by member through calls that a json::Writer (a request body's
// text) and a json::ValueBuilder (the same members as values) both take, so that a handler's
// conversion of a conversation is written once for both. Members are written in ascending key
// order, the order a value keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.h"
#include "core/json/writer.h"
#include "inference/remote/protocol_handler.h"

namespace kel::inference::remote {

// A member name that needs no escaping, quoted with the comma in front of it when the program is
// compiled: the form json::Writer::quoted_key copies into the text in one go (leaving the comma
// out before a first member).
template <std::size_t N>
struct MemberName {
  consteval MemberName(const char (&name)[N]) {
    separated[0] = ',';
    separated[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (name[i] == '"' || name[i] == '\\' || static_cast<unsigned char>(name[i]) < 0x20) {
        throw "a member name written unescaped needs no escaping";
      }
      separated[2 + i] = name[i];
    }
    separated[N + 1] = '"';
    separated[N + 2] = ':';
  }
  char separated[N + 3] = {};
};

template <MemberName K>
json::Writer& key(json::Writer& w) {
  return w.quoted_key({K.separated, sizeof K.separated});
}
template <MemberName K>
json::ValueBuilder& key(json::ValueBuilder& b) {
  return b.key({K.separated + 2, sizeof K.separated - 4});
}

// {"text": text, "type": "text"}: a text part as the chat protocols carry one.
template <class Out>
void typed_text(Out& w, std::string_view text) {
  w.begin_object();
  key<"text">(w).string(text);
  key<"type">(w).string("text");
  w.end_object();
}

// The values of `list` as an array.
template <class Out>
void value_array(Out& w, std::span<const json::Value> list) {
  w.begin_array();
  for (const json::Value& value : list) w.value(value);
  w.end_array();
}

// A named function's schema: its "parameters", else {"type": "object"}.
template <class Out>
void function_schema(Out& w, const json::Value* parameters) {
  if (parameters != nullptr) {
    w.value(*parameters);
    return;
  }
  w.begin_object();
  key<"type">(w).string("object");
  w.end_object();
}

// The body that `write(writer, tokens)` writes, as compact text written in the thread's kept
// writer buffers, with the input-token estimate it gathered in `tokens`.
template <class Write>
ProtocolBody written_body(const Write& write) {
  std::uint64_t tokens = 0;
  const struct Writing {
    const Write* write;
    std::uint64_t* tokens;
  } writing{&write, &tokens};
  std::string text = json::written_text(
      json::Style::compact,
      [](json::Writer& w, const void* state) {
        const auto& writing = *static_cast<const Writing*>(state);
        (*writing.write)(w, *writing.tokens);
      },
      &writing);
  return {std::move(text), tokens};
}

// The elements that `write(builder, tokens)` writes into an open array, as values.
template <class Write>
std::vector<json::Value> written_values(const Write& write) {
  json::ValueBuilder builder;
  std::uint64_t tokens = 0;
  builder.begin_array();
  write(builder, tokens);
  builder.end_array();
  json::Value list = builder.take();
  std::vector<json::Value> values;
  values.reserve(list.size());
  for (json::Value& value : list) values.push_back(std::move(value));
  return values;
}

}  // namespace kel::inference::remote
