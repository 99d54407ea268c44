// Grounding output parsing: the labelled boxes a grounding model writes into its
// answer as "<|object_ref_start|>label<|object_ref_end|><|box_start|>(x1,y1),(x2,y2)<|box_end|>".
// A pure function of the text; it never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::inference {

struct GroundingBox {
  std::string label;
  uint32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;

  bool operator==(const GroundingBox&) const = default;
};

std::vector<GroundingBox> parse_grounding_boxes(std::string_view text);

}  // namespace kel::inference
