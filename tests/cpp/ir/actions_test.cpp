// Proposal records: defaults and the id rule.
#include <gtest/gtest.h>

#include <set>

#include "core/ids.h"
#include "ir/actions.h"

namespace kel::ir {
namespace {

// A freshly built record must be usable as it stands: three retries, abort on failure, not
// idempotent, no timeout. Comparing the member with the default function, and the function with
// its literal, pins both the link and the text.
TEST(ProposalRecords, Defaults) {
  Action action;
  EXPECT_EQ(action.max_retries, 3u);
  EXPECT_EQ(action.failure_behavior, FailureBehavior::abort);
  EXPECT_FALSE(action.idempotent);
  EXPECT_FALSE(action.timeout_ms.has_value());
  Precondition pre;
  EXPECT_EQ(pre.op, default_precondition_operator());
  EXPECT_TRUE(pre.value.is_null());
  EXPECT_EQ(ActionProposal{}.source, default_proposal_source());
  EXPECT_EQ(default_proposal_source(), "unknown");
  EXPECT_EQ(default_precondition_operator(), "eq");
}

TEST(ProposalRecords, ActionIdsAreTwelveLowercaseHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = core::new_action_id();
    // Length and alphabet are checked apart, because the search below would also accept an id that
    // is too short.
    ASSERT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a repeated id would leave fewer than 100 entries.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(ProposalRecords, StateWriteKeyOnlyForTextKeysOfStateWrites) {
  Action write;
  write.type = ActionType::state_write;
  write.parameters["key"] = "k";
  ASSERT_NE(write.state_write_key(), nullptr);
  EXPECT_EQ(*write.state_write_key(), "k");
  // Assigning 3 replaces "k" under the same name, so the type still fits and only the non-text
  // value makes the result null.
  write.parameters["key"] = 3;
  EXPECT_EQ(write.state_write_key(), nullptr);
  Action read;
  read.type = ActionType::state_read;
  read.parameters["key"] = "k";
  EXPECT_EQ(read.state_write_key(), nullptr);
}

}  // namespace
}  // namespace kel::ir
