// A tagged record and a name enumeration whose name tables agree with their
// types, unless a case (CMakeLists.txt here) leaves one name out.
#include <variant>

#include "core/json/codec.h"
#include "core/json/tagged.h"

namespace probe {

struct Circle {};
struct Square {};
struct Dot {};
using Shape = std::variant<Circle, Square, Dot>;

#define KEL_PROBE_COLORS(ROW) \
  ROW(red, "red")             \
  ROW(green, "green")         \
  ROW(blue, "blue")
enum class Color { KEL_PROBE_COLORS(KEL_ENUMERATOR) };

}  // namespace probe

namespace kel::json {

template <>
struct TaggedTraits<probe::Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr std::string_view tag = "type";
#ifdef KEL_CASE_TAGGED_RECORD
  static constexpr auto names = std::to_array<std::string_view>({"circle", "square"});
#else
  static constexpr auto names = std::to_array<std::string_view>({"circle", "square", "dot"});
#endif
};

template <>
struct EnumTraits<probe::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::size_t enumerators = 0 KEL_PROBE_COLORS(KEL_ENUM_COUNT);
#ifdef KEL_CASE_NAME_ENUM
  static constexpr auto names = std::to_array<std::string_view>({"red", "green"});
#else
  static constexpr auto names = std::to_array<std::string_view>({KEL_PROBE_COLORS(KEL_ENUM_NAME)});
#endif
};

}  // namespace kel::json

// Using the codecs is what checks the tables.
static_assert(sizeof(kel::json::Codec<probe::Shape>) > 0);
std::string_view blue_name() {
  return kel::json::enum_name(probe::Color::blue);
}
