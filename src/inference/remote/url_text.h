// Small URL text helpers for provider addresses: trailing-slash trimming and percent-encoding
// of one path segment or query value (unreserved characters stay as they are, so plain names and
// keys come out unchanged).
#pragma once

#include <string>
#include <string_view>

namespace kel::inference::remote {

std::string_view trim_trailing_slashes(std::string_view text);

std::string percent_encode_component(std::string_view text);

}  // namespace kel::inference::remote
