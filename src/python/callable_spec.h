// CallableSpec: the declarative description of one Python callable.
//
// One record per method of KelRuntime and per module function gives its name,
// parameters (name, kind, its default: None or an integer), docstring, whether it
// belongs to the class, and the body that does its work. The method table,
// the text signatures ("name($self, a, b=None)\n--\n\n" + docstring, which
// `inspect.signature` reads), the argument binding with its TypeError texts
// and the conversions are all derived from these records, so a callable is
// described once. Whether a body releases the interpreter lock is stated in
// the record and done by the body through the blocking entry; a body declared
// to hold the lock that reaches the blocking entry is a fault.
//
// Thread safety: the records are constant.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "python/python_ref.h"

namespace kel::python {

enum class ParamKind {
  text,              // str
  path,              // str naming a file; one holding NUL is refused (ValueError)
  u32,               // int-like, 0 .. 2^32-1
  u64,               // int-like, 0 .. 2^64-1
  real,              // anything PyFloat_AsDouble accepts
  flag,              // bool, or NumPy's bool_
  text_list,         // a sequence of str that is not itself a str
  callable,          // a callable object, held as a new reference
  callable_or_none,  // the same, or None (held too)
};

// The C++ type of a converted argument of each kind, in the order of ParamKind.
using KindValues = std::tuple<std::string, std::string, std::uint32_t, std::uint64_t, double, bool,
                              std::vector<std::string>, PyRef, PyRef>;
static_assert(std::tuple_size_v<KindValues> ==
                  static_cast<std::size_t>(ParamKind::callable_or_none) + 1,
              "one C++ type per ParamKind");
template <ParamKind K>
using KindValue = std::tuple_element_t<static_cast<std::size_t>(K), KindValues>;

struct Param {
  constexpr Param() = default;
  constexpr Param(const char* name, ParamKind kind, bool defaults_to_none,
                  std::optional<std::uint64_t> default_integer = std::nullopt)
      : name(name),
        kind(kind),
        defaults_to_none(defaults_to_none),
        default_integer(default_integer) {}

  const char* name = nullptr;
  ParamKind kind = ParamKind::text;
  bool defaults_to_none = false;
  // An integer default other than None: taken when the argument is omitted;
  // an explicit None is then converted like any other value (and refused).
  std::optional<std::uint64_t> default_integer;

  bool has_default() const { return defaults_to_none || default_integer.has_value(); }
};

inline constexpr std::size_t kMaxParams = 10;

enum class InterpreterLock { held, released };

struct KelRuntimeState;

// The arguments of one call placed in one slot per parameter (borrowed
// references; null for an omitted one), not yet converted.
using BoundArguments = std::array<PyObject*, kMaxParams>;

struct CallableSpec;

// What the entry of a callable is given: its row, the runtime of a method
// (null for a module function) and its bound arguments. The entry converts
// them, runs the body and returns its new reference.
struct BoundCall {
  const CallableSpec& spec;
  KelRuntimeState* runtime;
  const BoundArguments& bound;
};
using Entry = PyObject* (*)(const BoundCall& call);

struct CallableSpec {
  const char* name = nullptr;
  std::array<Param, kMaxParams> params{};
  std::size_t param_count = 0;
  const char* doc = "";
  InterpreterLock lock = InterpreterLock::held;
  Entry entry = nullptr;
  bool is_method = false;

  std::size_t required_count() const {
    std::size_t n = 0;
    while (n < param_count && !params[n].has_default()) ++n;
    return n;
  }
  // Registered as taking no arguments (Python itself refuses any).
  bool takes_no_arguments() const { return param_count == 0; }
};

// "name($self, a, b=None, c=50)\n--\n\n" followed by the docstring.
std::string documentation_of(const CallableSpec& spec);

}  // namespace kel::python
