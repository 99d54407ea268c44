// How a row of the callable table is written and bound to its body.
//
// A row gives its callable's name, whether its body releases the interpreter
// lock, its docstring and its parameters, and names its body as a template
// argument:
//
//   method<state_set_method>("state_set", held, "", text("key"), text("value_json"))
//
// binds PyObject* state_set_method(KelRuntimeState&, std::string key, std::string value_json).
// Each parameter's kind and default fix the C++ type the body receives
// (ValueOf): str and path are std::string, u32 and u64 std::uint32_t and
// std::uint64_t, real double, flag bool, text_list std::vector<std::string>,
// callable and callable_or_none PyRef; a parameter that defaults to None
// arrives as std::optional of that type (empty when omitted or None), one with
// an integer default as the integer. A method's body takes the runtime first,
// a module function's body does not. A body whose parameter list is not
// exactly the one its row gives does not compile.
//
// The entry generated for a row converts the bound arguments into the body's
// parameters in parameter order (the first failure ends the call before the
// body runs, see argument_binding.h), declares the row's lock rule for the
// body's run and calls it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/argument_binding.h"
#include "python/callable_spec.h"
#include "python/interpreter_lock.h"
#include "python/python_ref.h"

namespace kel::python {

struct KelRuntimeState;

// What a parameter takes when it is omitted.
enum class Omitted { required, none, integer };

// One parameter of a row: its published description, its kind and default in its type.
template <ParamKind K, Omitted O>
struct RowParam {
  static constexpr ParamKind kind = K;
  static constexpr Omitted omitted = O;
  using Value = std::conditional_t<O == Omitted::none, std::optional<KindValue<K>>, KindValue<K>>;
  Param param;
};

template <class P>
using ValueOf = typename P::Value;

namespace rows {

template <ParamKind K, Omitted O>
constexpr RowParam<K, O> parameter(const char* name) {
  return {{name, K, O == Omitted::none}};
}

inline constexpr auto text = parameter<ParamKind::text, Omitted::required>;
inline constexpr auto optional_text = parameter<ParamKind::text, Omitted::none>;
inline constexpr auto path = parameter<ParamKind::path, Omitted::required>;
inline constexpr auto optional_path = parameter<ParamKind::path, Omitted::none>;
inline constexpr auto u32 = parameter<ParamKind::u32, Omitted::required>;
inline constexpr auto optional_u32 = parameter<ParamKind::u32, Omitted::none>;
inline constexpr auto optional_u64 = parameter<ParamKind::u64, Omitted::none>;
inline constexpr auto optional_real = parameter<ParamKind::real, Omitted::none>;
inline constexpr auto optional_flag = parameter<ParamKind::flag, Omitted::none>;
inline constexpr auto text_list = parameter<ParamKind::text_list, Omitted::required>;
inline constexpr auto optional_text_list = parameter<ParamKind::text_list, Omitted::none>;
inline constexpr auto callable = parameter<ParamKind::callable, Omitted::required>;
inline constexpr auto callable_or_none = parameter<ParamKind::callable_or_none, Omitted::required>;
inline constexpr auto optional_callable = parameter<ParamKind::callable, Omitted::none>;

// An integer parameter taking `value` when omitted; an explicit None is refused.
constexpr RowParam<ParamKind::u64, Omitted::integer> u64_defaulting_to(const char* name,
                                                                       std::uint64_t value) {
  return {{name, ParamKind::u64, false, value}};
}

inline constexpr auto held = InterpreterLock::held;
inline constexpr auto released = InterpreterLock::released;

}  // namespace rows

namespace row_binding {

// One bound argument (null when omitted) converted to its parameter's type.
template <class P>
ValueOf<P> convert(const Param& param, PyObject* object) {
  if constexpr (P::omitted == Omitted::integer) {
    if (object == nullptr) return *param.default_integer;
  }
  if constexpr (P::omitted == Omitted::none) {
    if (object == nullptr || object == Py_None) return std::nullopt;
  }
  return convert_kind<P::kind>(param.name, object);
}

template <bool IsMethod, class... P>
using BodyOf = std::conditional_t<IsMethod, PyObject* (*)(KelRuntimeState&, ValueOf<P>...),
                                  PyObject* (*)(ValueOf<P>...)>;

template <auto Body, bool IsMethod, class... P, std::size_t... I>
PyObject* enter(const BoundCall& call, std::index_sequence<I...>) {
  // A braced list converts in order, so the first failure in parameter order is the one raised.
  std::tuple<ValueOf<P>...> values{convert<P>(call.spec.params[I], call.bound[I])...};
  LockDeclarationScope declared(call.spec.lock == InterpreterLock::released);
  if constexpr (IsMethod)
    return Body(*call.runtime, std::get<I>(std::move(values))...);
  else
    return Body(std::get<I>(std::move(values))...);
}

template <auto Body, bool IsMethod, class... P>
PyObject* entry(const BoundCall& call) {
  return enter<Body, IsMethod, P...>(call, std::index_sequence_for<P...>());
}

template <auto Body, bool IsMethod, class... P>
constexpr CallableSpec row(const char* name, InterpreterLock lock, const char* doc, P... params) {
  constexpr bool fits = std::is_same_v<decltype(Body), BodyOf<IsMethod, P...>>;
  static_assert(fits || !IsMethod,
                "a method's body takes KelRuntimeState& and then one parameter per parameter of "
                "its row, in the row's order, of the type its kind gives (ValueOf)");
  static_assert(fits || IsMethod,
                "a module function's body takes one parameter per parameter of its row, in the "
                "row's order, of the type its kind gives (ValueOf)");
  if constexpr (fits)
    return CallableSpec{
        name, {params.param...}, sizeof...(P), doc, lock, &entry<Body, IsMethod, P...>, IsMethod};
  else
    return CallableSpec{};
}

}  // namespace row_binding

// A row of a KelRuntime method and of a module function.
template <auto Body, class... P>
constexpr CallableSpec method(const char* name, InterpreterLock lock, const char* doc,
                              P... params) {
  return row_binding::row<Body, true>(name, lock, doc, params...);
}

template <auto Body, class... P>
constexpr CallableSpec function(const char* name, InterpreterLock lock, const char* doc,
                                P... params) {
  return row_binding::row<Body, false>(name, lock, doc, params...);
}

}  // namespace kel::python
