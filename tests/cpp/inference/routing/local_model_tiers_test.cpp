/*
 * Checks which downloaded local model is chosen for a small task, given a starting tier and a
 * memory budget. Each case lays down model files in its own sandbox and then builds a manager over
 * that directory.
 */
#include "inference/routing/local_model_tiers.h"

#include <gtest/gtest.h>

#include "core/trace.h"
#include "sandbox_home.h"

namespace kel::inference {
namespace {

using testing::SandboxHome;

struct Case {
  std::vector<std::string> downloaded;
  std::string start;
  std::string expected;
};

// A downloaded start is kept even when a larger model is present. Otherwise another downloaded
// tier within the budget is taken, as when 4B is missing and 1.7B is chosen over 0.6B. With
// nothing usable the start comes back, so the result may be a model that is not downloaded.
TEST(SelectLocalTierModel, Table) {
  const Case cases[] = {
      {{"Qwen3-1.7B"}, "Qwen3-0.6B", "Qwen3-1.7B"},
      {{"Qwen3-8B"}, "Qwen3-0.6B", "Qwen3-0.6B"},  // over the budget: the start comes back
      {{"Qwen3-0.6B", "Qwen3-1.7B"}, "Qwen3-4B", "Qwen3-1.7B"},
      {{"Qwen3-0.6B", "Qwen3-4B"}, "Qwen3-0.6B", "Qwen3-0.6B"},
      {{"Qwen3-4B"}, "qwen3-4b", "Qwen3-4B"},  // an unknown name starts at the first tier
      {{}, "Qwen3-30B-A3B", "Qwen3-30B-A3B"},
  };
  for (const Case& c : cases) {
    SandboxHome home;
    for (const std::string& name : c.downloaded) {
      SandboxHome::write(home.models_dir() / name / "model.gguf", "gguf");
    }
    const LocalModelManager manager = new_local_model_manager(home.models_dir());
    EXPECT_EQ(select_local_tier_model(c.start, 4215, manager), c.expected) << c.start;
  }
}

TEST(RouteSmallTaskModel, ReportsTheChoice) {
  SandboxHome home;
  SandboxHome::write(home.models_dir() / "Qwen3-1.7B" / "model.gguf");
  const LocalModelManager manager = new_local_model_manager(home.models_dir());
  const auto inventory = local_model_file_inventory(manager);
  ASSERT_EQ(inventory.size(), manager.specs.size());
  // Checks both directions, so a model without a file must be reported as not downloaded.
  for (const auto& info : inventory) EXPECT_EQ(info.downloaded, info.name == "Qwen3-1.7B");

  core::ScopedTraceCapture capture;
  EXPECT_EQ(route_small_task_model(detect_hardware_profile(), manager), "Qwen3-1.7B");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "kel_inference::router");
  EXPECT_EQ(events[0].message, "routed small task (classify)");
  EXPECT_EQ(events[0].fields,
            (std::vector<core::TraceField>{{"selected", std::string("Qwen3-1.7B")}}));
}

}  // namespace
}  // namespace kel::inference
