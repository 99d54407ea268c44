// Name enumerations written once: a list of rows `ROW(enumerator, "name")`, in
// declaration order, from which both the enumeration and its `EnumTraits`
// (codec.h) are made, so that an enumerator cannot be added without its name:
//
//   #define KEL_SWARM_MODES(ROW) ROW(parallel, "parallel") ROW(debate, "debate")
//   enum class SwarmMode { KEL_SWARM_MODES(KEL_ENUMERATOR) };
//
//   template <>
//   struct EnumTraits<SwarmMode> {
//     static constexpr std::string_view name = "SwarmMode";
//     static constexpr std::size_t enumerators = 0 KEL_SWARM_MODES(KEL_ENUM_COUNT);
//     static constexpr auto names =
//         std::to_array<std::string_view>({KEL_SWARM_MODES(KEL_ENUM_NAME)});
//   };
//
// The codec refuses to compile a name enumeration whose names are not one per
// enumerator; a table of other texts indexed by the enumeration checks its
// size against `enumerators` the same way.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#define KEL_ENUMERATOR(enumerator, name) enumerator,
#define KEL_ENUM_NAME(enumerator, name) name,
#define KEL_ENUM_COUNT(enumerator, name) +1
