// Result<T>: the value of an operation or the error that stopped it.
//
// The engine reports failures as values, never as exceptions. The error type
// defaults to a text whose display is the message the caller sees; components
// with an error enumeration use their own error type.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kel {

template <class E = std::string>
struct Err {
  // A constructor rather than aggregate initialisation: `Err(text)` must also build with compilers
  // without parenthesised aggregate initialisation (clang 14, which the fuzz targets use).
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;
Err(const char*)->Err<std::string>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Err<F> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

// Result<void>: success or an error. A success holds nothing but a null
// pointer, so that passing one up through many calls costs next to nothing;
// the error lives on the heap. `error()` may only be asked of a failure.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F>
  Result(Err<F> err) : error_(std::make_unique<E>(std::move(err.error))) {}
  Result(const Result& other)
      : error_(other.error_ ? std::make_unique<E>(*other.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& other) {
    if (this != &other) error_ = other.error_ ? std::make_unique<E>(*other.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<E> error_;
};

using Status = Result<void>;

}  // namespace kel
