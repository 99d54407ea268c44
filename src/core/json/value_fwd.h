// The name of the system's JSON value, for headers that only pass it by
// reference or return it: nlohmann's forward declarations, without the
// template bodies every translation unit of json.hpp compiles. A file that
// builds, reads or copies values includes core/json/value.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace kel::json {

using Value = nlohmann::json;

}  // namespace kel::json
