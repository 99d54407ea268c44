/*
 * Extracts labelled boxes from a model's answer by scanning it from left to right.
 * parse_grounding_boxes cuts out each start/end marker pair, label_before looks for a label in the
 * text leading up to it, and read_four_numbers turns the content into coordinates. After each pair
 * the scan goes on behind its end marker, so no box sees text that an earlier one used.
 */
#include "inference/local_steps/grounding.h"

#include <array>
#include <optional>

#include "core/unicode.h"

namespace kel::inference {
namespace {

constexpr std::string_view kBoxStart = "<|box_start|>";
constexpr std::string_view kBoxEnd = "<|box_end|>";
constexpr std::string_view kRefStart = "<|object_ref_start|>";
constexpr std::string_view kRefEnd = "<|object_ref_end|>";

// The first four runs of ASCII digits, or none when there are fewer or one exceeds u32.
std::optional<std::array<uint32_t, 4>> read_four_numbers(std::string_view content) {
  std::array<uint32_t, 4> numbers{};
  size_t count = 0;
  for (size_t i = 0; i < content.size() && count < 4;) {
    // Anything but a digit is just a separator, so a minus sign is dropped and "1.5" reads as the
    // two numbers 1 and 5.
    if (content[i] < '0' || content[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < content.size() && content[i] >= '0' && content[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint64_t>(content[i] - '0');
      // Pinning the value just above the u32 limit keeps it too large while further digits are
      // consumed, and stops a long run from wrapping the 64-bit value.
      if (value > UINT32_MAX) overflow = true, value = UINT32_MAX + uint64_t{1};
    }
    if (overflow) return std::nullopt;
    numbers[count++] = static_cast<uint32_t>(value);
  }
  if (count < 4) return std::nullopt;
  return numbers;
}

// Uses the last label start before the box, so the nearest label wins; a missing marker gives an
// empty label.
std::string label_before(std::string_view before) {
  const size_t ref = before.rfind(kRefStart);
  if (ref == std::string_view::npos) return {};
  const size_t label_begin = ref + kRefStart.size();
  const size_t ref_end = before.find(kRefEnd, label_begin);
  if (ref_end == std::string_view::npos) return {};
  return std::string(core::trim_white_space(before.substr(label_begin, ref_end - label_begin)));
}

}  // namespace

std::vector<GroundingBox> parse_grounding_boxes(std::string_view text) {
  std::vector<GroundingBox> boxes;
  std::string_view segment = text;
  while (true) {
    const size_t start = segment.find(kBoxStart);
    if (start == std::string_view::npos) break;
    std::string label = label_before(segment.substr(0, start));
    const size_t content_begin = start + kBoxStart.size();
    const size_t end = segment.find(kBoxEnd, content_begin);
    // An unclosed box ends the scan, but boxes found earlier are kept.
    if (end == std::string_view::npos) break;
    if (auto n = read_four_numbers(segment.substr(content_begin, end - content_begin))) {
      boxes.push_back({std::move(label), (*n)[0], (*n)[1], (*n)[2], (*n)[3]});
    }
    // Advances even when the box was dropped for lacking four numbers. A following box without its
    // own label gets an empty one, not the previous label.
    segment = segment.substr(end + kBoxEnd.size());
  }
  return boxes;
}

}  // namespace kel::inference
