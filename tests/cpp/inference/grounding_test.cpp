// Grounding boxes read from answer text.
#include <gtest/gtest.h>

#include "inference/local_steps/grounding.h"

namespace kel::inference {
namespace {

// Checks how boxes and their labels are read out of answer text. `box` and `ref` put the markers
// around a content or a label, and the tests join such pieces into answers. The first test varies
// what stands inside one box; the other two vary what surrounds it.
std::string box(const std::string& content) {
  return "<|box_start|>" + content + "<|box_end|>";
}
std::string ref(const std::string& label) {
  return "<|object_ref_start|>" + label + "<|object_ref_end|>";
}

TEST(ParseGroundingBoxes, BoxContents) {
  struct Case {
    std::string content;
    std::optional<std::array<uint32_t, 4>> numbers;
  };
  // Each run of ASCII digits is one number, whatever separates them, so "1.5" gives 1 and 5 and a
  // minus sign is lost. The first four count. One above 4294967295 among them drops the box, while
  // one after them does no harm.
  const std::vector<Case> cases = {
      {"(10,20),(30,40)", std::array<uint32_t, 4>{10, 20, 30, 40}},
      {"10 20 30 40", std::array<uint32_t, 4>{10, 20, 30, 40}},
      {"[10, 20, 30, 40]", std::array<uint32_t, 4>{10, 20, 30, 40}},
      {"(1,2,3,4,5,6)", std::array<uint32_t, 4>{1, 2, 3, 4}},
      {"(10,20),(30)", std::nullopt},
      {"(-5,20),(30,40)", std::array<uint32_t, 4>{5, 20, 30, 40}},
      {"(1.5,2),(3,4)", std::array<uint32_t, 4>{1, 5, 2, 3}},
      {"(4294967296,1),(2,3)", std::nullopt},
      {"(4294967295,1),(2,3)", std::array<uint32_t, 4>{4294967295u, 1, 2, 3}},
      {"(007,0),(1,99999999999999999999)", std::nullopt},
      {"(7,0),(1,2) 99999999999999999999", std::array<uint32_t, 4>{7, 0, 1, 2}},
      {"x١٢٣(1,2)(3,4)", std::array<uint32_t, 4>{1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    auto boxes = parse_grounding_boxes(box(c.content));
    // An unreadable box is left out of the result and is not reported as an error.
    if (!c.numbers) {
      EXPECT_TRUE(boxes.empty()) << c.content;
      continue;
    }
    ASSERT_EQ(boxes.size(), 1u) << c.content;
    EXPECT_EQ((std::array<uint32_t, 4>{boxes[0].x1, boxes[0].y1, boxes[0].x2, boxes[0].y2}),
              *c.numbers)
        << c.content;
    EXPECT_EQ(boxes[0].label, "");
  }
}

TEST(ParseGroundingBoxes, Labels) {
  auto one = parse_grounding_boxes(ref(" cat ") + box("(1,2),(3,4)"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (GroundingBox{"cat", 1, 2, 3, 4}));
  // A label without its closing marker is ignored, but the box after it still counts.
  auto unclosed = parse_grounding_boxes("<|object_ref_start|>dog" + box("(1,2),(3,4)"));
  ASSERT_EQ(unclosed.size(), 1u);
  EXPECT_EQ(unclosed[0].label, "");
  // A label belongs to the next box alone, so the second box has none.
  auto two_boxes = parse_grounding_boxes(ref("cat") + box("1 2 3 4") + box("5 6 7 8"));
  ASSERT_EQ(two_boxes.size(), 2u);
  EXPECT_EQ(two_boxes[0].label, "cat");
  EXPECT_EQ(two_boxes[1].label, "");
  // Of two labels before a box the later one wins, trimmed of Unicode spaces too.
  auto two_refs = parse_grounding_boxes(ref("cat") + " and " + ref("\u3000dog\n") + box("1 2 3 4"));
  ASSERT_EQ(two_refs.size(), 1u);
  EXPECT_EQ(two_refs[0].label, "dog");
}

TEST(ParseGroundingBoxes, Scanning) {
  EXPECT_TRUE(parse_grounding_boxes("no boxes " + ref("x") + " here <|box_end|>").empty());
  // A box that is never closed adds nothing, and a label after a finished box does not reach back
  // to it.
  auto cut = parse_grounding_boxes(box("1 2 3 4") + ref("late") + "<|box_start|>(5,6),(7,8)");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], (GroundingBox{"", 1, 2, 3, 4}));
  // A bad box does not end the scan.
  auto skipped = parse_grounding_boxes(box("(10,20),(30)") + box("1 2 3 4"));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].x1, 1u);
  EXPECT_TRUE(parse_grounding_boxes("").empty());
}

}  // namespace
}  // namespace kel::inference
