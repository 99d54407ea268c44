/*
 * Reads one cookie or an array of cookies through the shared codec and passes its read status on
 * unchanged.
 */
#include "formats/cookie_param.h"

namespace kel::formats {

json::ReadStatus read_cookie_param_json(json::Deserializer& de, CookieParam& out) {
  return json::Codec<CookieParam>::read(de, out);
}

json::ReadStatus read_cookie_param_list_json(json::Deserializer& de, std::vector<CookieParam>& out) {
  return json::Codec<std::vector<CookieParam>>::read(de, out);
}

}  // namespace kel::formats
