// The forms a secret takes when a peer echoes a request, and a search of a text for them: as
// it stands, percent-encoded (either case of digits), and inside base64 texts (standard or
// URL-safe) at each of the three alignments.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.h"

namespace kel::http::testing {

inline std::string base64(std::string_view bytes, bool url_safe = false) {
  const char* alphabet = url_safe
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      out.push_back(k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

inline std::vector<std::string> secret_forms(const std::string& secret) {
  std::vector<std::string> forms = {secret, percent_encode(secret, false, true),
                                    percent_encode(secret, false, false)};
  for (std::size_t shift = 0; shift < 3; ++shift) {
    for (const bool url_safe : {false, true}) {
      // The groups that only the secret's bytes decide.
      const std::string encoded = base64(std::string(shift, 'a') + secret, url_safe);
      forms.push_back(encoded.substr(4, encoded.size() - 8));
    }
  }
  return forms;
}

// The first form of `secret` that `text` holds; empty when none.
inline std::string leaked_form(std::string_view text, const std::string& secret) {
  for (const std::string& form : secret_forms(secret))
    if (text.find(form) != std::string_view::npos) return form;
  return {};
}

}  // namespace kel::http::testing
