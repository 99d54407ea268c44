// What the mail, calendar, contacts and health adapters share: the envelope
// of their answers, the error of their backends and the steps that turn a
// backend's answer into the JSON the caller receives.
//
// An adapter call answers with a `JsonAnswer`: a generic JSON value (objects
// keep their keys in byte order; every field is written, an absent value as
// null), or the compact text of an error object {"code", "message"} that the
// Python layer raises as RuntimeError. Nothing here keeps state; everything
// is safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/result.h"

namespace kel::platform {

// A JSON value, or the text of the error object that replaces it.
using JsonAnswer = Result<json::Value, std::string>;

// The compact text of {"code": code, "message": message}.
std::string error_object_json(std::string_view code, std::string_view message);

// The error object of a JSON writer's failure (code "backend").
std::string serialize_error_json(std::string_view writer_error);

// The error an adapter backend may return: a kind and its payload. Each
// family of adapters words the display texts its own way (`Texts::prefixes`,
// one per kind); the codes are common: "unavailable", "backend",
// "not_implemented".
template <class Texts>
struct BackendError {
  enum class Kind { unavailable, backend, not_implemented };
  Kind kind = Kind::backend;
  std::string payload;

  std::string display() const {
    return std::string(Texts::prefixes[static_cast<std::size_t>(kind)]) + payload;
  }
  std::string_view code() const {
    static constexpr std::array<std::string_view, 3> codes = {"unavailable", "backend",
                                                              "not_implemented"};
    return codes[static_cast<std::size_t>(kind)];
  }
};

// The error object {"code", "message"} of a backend error.
template <class Texts>
std::string error_json(const BackendError<Texts>& error) {
  return error_object_json(error.code(), error.display());
}

struct IntegrationTexts {
  static constexpr std::array<std::string_view, 3> prefixes = {
      "backend not available: ", "integration backend error: ", "not yet implemented: "};
};

// The error of the mail, calendar and contacts backends.
using IntegrationError = BackendError<IntegrationTexts>;

inline std::string integration_error_json(const IntegrationError& error) {
  return error_json(error);
}

// An answer of the mail, calendar, contacts or health backends: the head
// (`available`, `backend`, `reason`) and one list, whose key the element
// record names through `ListKey<T>`.
template <class T>
struct ListKey;

template <class T>
struct AdapterEnvelope {
  bool available = false;
  std::string backend;
  std::optional<std::string> reason;
  std::vector<T> items;
};

// The answer of a backend that is not wired on this system: not available,
// the backend's name and its reason, an empty list.
template <class T>
AdapterEnvelope<T> unavailable_envelope(std::string_view backend, std::string_view reason) {
  return {false, std::string(backend), std::string(reason), {}};
}

// The common steps of every adapter call: a backend error becomes its error
// object (`error_json(error)` of the error's type), a record its value.
template <class R, class E>
JsonAnswer adapter_answer(Result<R, E> answer) {
  if (!answer) return Err(error_json(answer.error()));
  return json::to_value(answer.value());
}

}  // namespace kel::platform

template <class T>
struct kel::json::RecordTraits<kel::platform::AdapterEnvelope<T>> {
  using R = kel::platform::AdapterEnvelope<T>;
  static constexpr std::string_view name = "AdapterEnvelope";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::available>("available"),
        field<&R::backend>("backend"),
        field<&R::reason>("reason"),
        field<&R::items>(kel::platform::ListKey<T>::key),
    };
    return list;
  }
};
