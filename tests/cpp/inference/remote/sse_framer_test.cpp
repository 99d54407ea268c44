/*
 * Checks how a byte stream is cut into server-sent event blocks at blank lines, with line ends
 * normalised to "\n". The frame helper feeds one framer piece by piece and collects the blocks in
 * order, so the tests can compare a body pushed whole with the same body split. The size limit is
 * tested on a framer directly, since frame expects every push to succeed.
 */
#include "inference/remote/sse_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel::inference::remote {
namespace {

// One framer serves all pieces, so a block may begin in one and end in a later one. Text still
// waiting for its blank line at the end is not returned.
std::vector<std::string> frame(const std::vector<std::string_view>& pieces) {
  SseFramer framer;
  std::vector<std::string> blocks;
  for (auto piece : pieces) {
    auto out = framer.push(piece);
    EXPECT_TRUE(out.ok());
    if (out) blocks.insert(blocks.end(), out.value().begin(), out.value().end());
  }
  return blocks;
}

TEST(SseFramer, BlankLinesOfEveryLineEnd) {
  using Blocks = std::vector<std::string>;
  const std::pair<const char*, Blocks> cases[] = {
      {"data: a\n\ndata: b\n\n", {"data: a\n", "data: b\n"}},
      {"event: x\r\ndata: a\r\n\r\ndata: b\r\n\r\n", {"event: x\ndata: a\n", "data: b\n"}},
      {"data: a\r\rdata: b\r\r", {"data: a\n", "data: b\n"}},
      {"data: a\r\n\ndata: b\n\r\n", {"data: a\n", "data: b\n"}},
      {"\n\n\ndata: a\n\n", {"data: a\n"}},
      {"data: unfinished\n", {}},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(frame({body}), expected) << body;
}

TEST(SseFramer, AnySplitGivesTheBlocksOfTheWholeBody) {
  // A CRLF stream with a three-byte character: splits inside "\r\n" and inside the character
  // must not change the blocks, nor turn the character into replacement characters.
  const std::string body =
      "event: content_block_delta\r\ndata: {\"text\":\"\xE2\x82\xAC\"}\r\n\r\n"
      "data: second\r\n\r\n";
  const std::vector<std::string> whole = frame({body});
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0], "event: content_block_delta\ndata: {\"text\":\"\xE2\x82\xAC\"}\n");
  // Both ends are included, so an empty first or last piece must change nothing either.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const std::string_view view = body;
    EXPECT_EQ(frame({view.substr(0, cut), view.substr(cut)}), whole) << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < body.size(); ++i)
    bytes.push_back(std::string_view(body).substr(i, 1));
  EXPECT_EQ(frame(bytes), whole);
}

TEST(SseFramer, InvalidBytesBecomeReplacementsAndLongEventsAreRefused) {
  EXPECT_EQ(frame({"data: \xFF!\n\n"}), std::vector<std::string>{"data: \xEF\xBF\xBD!\n"});
  SseFramer framer;
  // Without a line end both halves stay pending: 524289 bytes pass, 1048578 exceed the bound.
  const std::string big(kMaxPendingBlockBytes / 2 + 1, 'x');
  ASSERT_TRUE(framer.push(big).ok());
  auto refused = framer.push(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "stream event exceeds 1048576 bytes");
}

}  // namespace
}  // namespace kel::inference::remote
