// Task creation from arguments and the dream task with its events.
#include "scheduler/dream_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/trace.h"
#include "scheduler_fixtures.h"

namespace kel::scheduler {
namespace {

namespace fs = std::filesystem;
using testing::SandboxHome;
using testing::write_text;

// Reads the new task back through the parser, so the tests check what a later load would see.
// EXPECT is used because ASSERT needs a function that returns void.
Task created(const std::optional<std::string>& trigger, const std::optional<std::string>& schedule,
             const std::optional<std::string>& system_prompt = std::nullopt) {
  auto text = create_task_json("a", "b", trigger, schedule, system_prompt);
  EXPECT_TRUE(text);
  auto task = formats::parse_task_json(text.value());
  EXPECT_TRUE(task) << text.value();
  return task.value();
}

TEST(CreateTaskJson, WritesANewTaskWithEveryKey) {
  SandboxHome home;
  auto text = create_task_json("a", "b", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(text);
  const std::string& json = text.value();
  // Searches the raw text, since a key left out of the JSON might go unnoticed once parsed into a
  // Task.
  for (const char* part :
       {R"("trigger":"manual")", R"("schedule":"")", R"("watch_path":"")", R"("agent_metadata":{})",
        R"("max_turns":10)", R"("system_prompt":"")", R"("status":"pending")",
        R"("last_run_at":null)", R"("run_count":0)", R"("executions":[])", R"("enabled":true})"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  // Equal arguments still give each task an id of its own.
  EXPECT_NE(created(std::nullopt, std::nullopt).id, created(std::nullopt, std::nullopt).id);
  // Creating the JSON writes nothing under the home; saving is a separate step.
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(CreateTaskJson, MapsTriggerAndSchedule) {
  struct Case {
    std::optional<std::string> trigger, schedule;
    TaskTrigger want_trigger;
    std::string want_schedule;
  };
  // A trigger that is not recognised falls back to manual yet keeps its schedule, while an absent
  // one drops it. manual, too, keeps the 1h it is given.
  const Case cases[] = {
      {"Interval", "5m", TaskTrigger::manual, "5m"},  // matched case-sensitively
      {std::nullopt, "5m", TaskTrigger::manual, ""},  // no trigger: schedule dropped
      {"interval", std::nullopt, TaskTrigger::interval, ""},
      {"file_watch", "x.txt", TaskTrigger::file_watch, "x.txt"},
      {"once", "", TaskTrigger::once, ""},
      {"cron", "0 9 * * *", TaskTrigger::cron, "0 9 * * *"},
      {"manual", "1h", TaskTrigger::manual, "1h"},
  };
  for (const auto& c : cases) {
    const Task task = created(c.trigger, c.schedule);
    EXPECT_EQ(task.trigger, c.want_trigger) << c.trigger.value_or("<none>");
    EXPECT_EQ(task.schedule, c.want_schedule) << c.trigger.value_or("<none>");
    // Even for file_watch the path goes into schedule, not watch_path.
    EXPECT_EQ(task.watch_path, "");
  }
  EXPECT_EQ(created(std::nullopt, std::nullopt, "be brief").system_prompt, "be brief");
}

TEST(EnsureDreamTask, WritesOnceWithAnInfoEvent) {
  SandboxHome home;
  const fs::path dir = home.path() / ".kel" / "tasks";
  // Starts before the first call and lasts to the end of the test, so the final count of events
  // covers both calls.
  core::ScopedTraceCapture capture;
  ASSERT_TRUE(ensure_dream_task(task_store_new(dir)).value());
  // Lists through a second store object, so the task must have come from the folder and not from
  // anything the first one held.
  const auto tasks = task_store_list(task_store_new(dir));
  ASSERT_EQ(tasks.size(), 1u);
  const Task& dream = tasks[0];
  EXPECT_EQ(dream.name, "kel-dream");
  EXPECT_EQ(dream.prompt, "memory.consolidate");
  EXPECT_EQ(dream.trigger, TaskTrigger::interval);
  EXPECT_EQ(dream.schedule, "1h");
  EXPECT_EQ(dream.status, TaskStatus::pending);
  EXPECT_TRUE(fs::exists(dir / (dream.id + ".json")));

  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::TraceLevel::info);
  EXPECT_EQ(events[0].target, "kel_scheduler::dream");
  EXPECT_EQ(events[0].message, "created dream task (1h interval)");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "path");
  EXPECT_EQ(std::get<std::string>(events[0].fields[0].value),
            (dir / (dream.id + ".json")).string());

  // false means that a dream task was found: no second task is written and no second event sent.
  EXPECT_FALSE(ensure_dream_task(task_store_new(dir)).value());
  EXPECT_EQ(task_store_list(task_store_new(dir)).size(), 1u);
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(EnsureDreamTask, AnyTaskNamedKelDreamCounts) {
  SandboxHome home;
  // Just the name matches; prompt and trigger differ from those of the dream task, and still no
  // second one is made.
  Task other = task_with_trigger(task_new("kel-dream", "something else"), TaskTrigger::once, "");
  ASSERT_TRUE(task_store_save(task_store_new(home.path()), other));
  EXPECT_FALSE(ensure_dream_task(task_store_new(home.path())).value());
  EXPECT_EQ(task_store_list(task_store_new(home.path())).size(), 1u);
}

// A failed save is an error, not the false that says a dream task exists: a directory that
// cannot be made, one that refuses new files, and a task file's place held by what is not a file.
TEST(EnsureDreamTask, AFailedSaveWarnsAndIsAnError) {
  SandboxHome home;
  // A regular file where a parent folder is needed: making blocker/tasks fails with "Not a
  // directory", for root as well.
  write_text(home.path() / "blocker", "a file");
  const fs::path read_only = home.path() / "read-only";
  fs::create_directories(read_only);
  // Mode 0500 lets the owner list and enter the folder but create nothing in it.
  ASSERT_EQ(::chmod(read_only.c_str(), 0500), 0);
  const bool root = ::geteuid() == 0;  // root writes into a read-only directory all the same
  struct Case {
    fs::path dir;
    const char* why;
  };
  std::vector<Case> cases = {{home.path() / "blocker" / "tasks", "Not a directory"}};
  if (!root) cases.push_back({read_only, "Permission denied"});
  for (const Case& c : cases) {
    // A capture per case keeps the count at 1, free of events from the case before.
    core::ScopedTraceCapture capture;
    auto written = ensure_dream_task(task_store_new(c.dir));
    ASSERT_FALSE(written) << c.dir;
    EXPECT_NE(written.error().find(c.why), std::string::npos) << written.error();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, core::TraceLevel::warn);
    EXPECT_EQ(events[0].target, "kel_scheduler::dream");
    // The warning carries the very text that the caller gets as the error.
    EXPECT_EQ(events[0].message, "failed to create dream task: " + written.error());
  }
  ::chmod(read_only.c_str(), 0700);
}

}  // namespace
}  // namespace kel::scheduler
