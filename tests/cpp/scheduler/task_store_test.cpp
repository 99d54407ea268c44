// The task store: listing rules, the file layout, saving and the default
// directory.
#include "scheduler/task_store.h"

#include <gtest/gtest.h>

#include "core/json/time_codec.h"
#include "core/time.h"
#include "core/user_environment.h"
#include "scheduler_fixtures.h"

namespace kel::scheduler {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::SandboxHome;
using testing::write_text;

// A task file with the given id, name and created_at, optionally with an
// extra key and a chosen last_run_at member (omitted when empty).
std::string task_file(const std::string& id, const std::string& created_at,
                      const std::string& last_run_member = R"("last_run_at":null,)",
                      const std::string& extra = "") {
  // Built by hand rather than by the store's writer, so that reading is tested on its own. The
  // pieces are joined without separators, so last_run_member and extra must each bring their
  // trailing comma or the result is not JSON.
  return R"({"id":")" + id + R"(","name":"n)" + id +
         R"(","prompt":"p","trigger":"manual","schedule":"","watch_path":"",)"
         R"("agent_metadata":{},"max_turns":10,"system_prompt":"","status":"pending",)"
         R"("created_at":")" +
         created_at + R"(",)" + last_run_member + extra +
         R"("run_count":0,"executions":[],"enabled":true})";
}

// Keeps the order of the list, so comparing the result checks the sorting as well as which tasks
// were found.
std::vector<std::string> ids_of(const std::vector<Task>& tasks) {
  std::vector<std::string> ids;
  for (const auto& task : tasks) ids.push_back(task.id);
  return ids;
}

TEST(TaskNew, GivesTheDefaultsAndAShortIdAndTheClockTime) {
  core::ManualClock clock({1'700'000'000, 5});
  core::ScopedClock scoped(clock);
  const Task task = task_new("a", "b");
  ASSERT_EQ(task.id.size(), 10u);
  // Ten characters: eight, a dash, then one more, as in "0123abcd-e".
  EXPECT_EQ(task.id[8], '-');
  EXPECT_EQ(task.name, "a");
  EXPECT_EQ(task.prompt, "b");
  EXPECT_EQ(task.trigger, TaskTrigger::manual);
  EXPECT_EQ(task.status, TaskStatus::pending);
  EXPECT_EQ(task.max_turns, 10u);
  EXPECT_TRUE(task.enabled);
  EXPECT_EQ(task.created_at, (core::Timestamp{1'700'000'000, 5}));
  EXPECT_FALSE(task.last_run_at.has_value());
  // The clock stands still between the two calls, so the time alone cannot be what makes ids
  // differ.
  EXPECT_NE(task_new("a", "b").id, task.id);
}

TEST(TaskStoreList, KeepsOnlyReadableJsonTaskFiles) {
  SandboxHome home;
  const fs::path dir = home.path() / "tasks";
  // Creates "tasks" as well, which the writes below depend on.
  fs::create_directories(dir / "e.json");  // a directory named like a task file
  write_text(dir / "a.txt", task_file("aaaaaaaa-a", "2024-01-01T00:00:00Z"));
  // The extension is matched by exact case, so this well-formed task is passed over.
  write_text(dir / "b.JSON", task_file("bbbbbbbb-b", "2024-01-01T00:00:00Z"));
  std::string no_created = task_file("cccccccc-c", "X");
  // Cuts out the whole member with its comma, leaving valid JSON whose only flaw is the missing
  // created_at.
  no_created.erase(no_created.find(R"("created_at":"X",)"),
                   std::string(R"("created_at":"X",)").size());
  write_text(dir / "c.json", no_created);
  write_text(dir / "d.json", task_file("dddddddd-d", "2024-01-01T00:00:00Z"));
  // The three bytes in front are a UTF-8 byte order mark, which is not part of JSON.
  write_text(dir / "f.json", "\xEF\xBB\xBF" + task_file("ffffffff-f", "2024-01-01T00:00:00Z"));
  // For std::filesystem a name that only starts with a dot has no extension: the stem of this one
  // is ".json".
  write_text(dir / ".json", task_file("gggggggg-g", "2024-01-01T00:00:00Z"));
  // A complete task followed by other text: the file must hold one JSON value and nothing after
  // it.
  write_text(dir / "h.json", task_file("hhhhhhhh-h", "2024-01-01T00:00:00Z") + " x");

  // One file out of eight entries is left. The others are skipped one by one and do not make the
  // listing fail.
  EXPECT_EQ(ids_of(task_store_list(task_store_new(dir))), std::vector<std::string>{"dddddddd-d"});
}

TEST(TaskStoreList, MissingDirectoryIsEmptyAndStaysMissing) {
  SandboxHome home;
  const fs::path dir = home.path() / "absent" / "tasks";
  EXPECT_TRUE(task_store_list(task_store_new(dir)).empty());
  // Listing only reads; the directory is created by saving.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(TaskStoreList, ReadsLastRunNullOrMissingAndSortsByInstant) {
  SandboxHome home;
  const fs::path dir = home.path();
  // 10:00+02:00 is 08:00Z, earlier than 09:00Z.
  write_text(dir / "1.json", task_file("late0000-1", "2024-05-01T09:00:00Z", ""));
  write_text(dir / "2.json", task_file("early000-2", "2024-05-01T10:00:00+02:00"));
  write_text(dir / "3.json", task_file("extra000-3", "2024-05-01T09:30:00Z",
                                       R"("last_run_at":null,)", R"("colour":"blue",)"));
  const auto tasks = task_store_list(task_store_new(dir));
  // Compared as text, the 10:00+02:00 entry would come last. As instants the order is 08:00Z,
  // 09:00Z, 09:30Z. The ids come from the content, as the files are simply called 1, 2 and 3.
  ASSERT_EQ(ids_of(tasks), (std::vector<std::string>{"early000-2", "late0000-1", "extra000-3"}));
  for (const auto& task : tasks) EXPECT_FALSE(task.last_run_at.has_value());
  // 1'714'550'400 is 2024-05-01T08:00:00Z, so the offset is applied while reading.
  EXPECT_EQ(tasks[0].created_at, (core::Timestamp{1'714'550'400, 0}));

  // The extra key is read past and not written back.
  ASSERT_TRUE(task_store_save(task_store_new(dir), tasks[2]));
  EXPECT_EQ(read_text(dir / "extra000-3.json").find("colour"), std::string::npos);
}

TEST(TaskStoreList, EqualInstantsKeepTheEnumerationOrder) {
  SandboxHome home;
  const fs::path dir = home.path();
  for (const char* id : {"aaaaaaaa-1", "bbbbbbbb-2", "cccccccc-3", "dddddddd-4"}) {
    write_text(dir / (std::string(id) + ".json"), task_file(id, "2024-01-01T00:00:00Z"));
  }
  // The order of a directory iterator is unspecified, so the test asks for it rather than assuming
  // names in sequence. With four equal created_at values, only a sort that keeps ties in place
  // gives the same list.
  std::vector<std::string> enumerated;
  for (const auto& entry : fs::directory_iterator(dir)) {
    enumerated.push_back(entry.path().stem().string());
  }
  EXPECT_EQ(ids_of(task_store_list(task_store_new(dir))), enumerated);
}

// The task that kFixtureFile spells out as text. The two belong together: a field changed in one
// has to be changed in the other.
Task fixture_task() {
  Task task;
  task.id = "0123abcd-e";
  task.name = "report";
  task.prompt = "sum up";
  task.trigger = TaskTrigger::interval;
  task.schedule = "1h";
  task.agent_metadata["team"] = json::Value("ops");
  task.max_turns = 10;
  task.status = TaskStatus::completed;
  // Together with the times below this covers the three forms of a fraction: 123'456'789 ns is
  // written with nine digits, 500'000'000 ns as ".500", and zero with no fraction at all.
  task.created_at = {1'700'000'000, 123'456'789};
  task.last_run_at = core::Timestamp{1'700'000'100, 500'000'000};
  task.run_count = 1;
  TaskExecution run;
  run.execution_id = "89abcdef-0";
  run.started_at = {1'700'000'100, 500'000'000};
  run.finished_at = core::Timestamp{1'700'000'101, 0};
  run.status = TaskStatus::completed;
  run.answer = "done";
  // 500.25 has an exact binary form, so the text written for it has no rounding in it.
  run.duration_ms = 500.25;
  task.executions.push_back(run);
  task.enabled = true;
  return task;
}

// Compared byte for byte: two-space indents, this order of keys, null for the absent error, and no
// newline at the end.
constexpr std::string_view kFixtureFile = R"({
  "id": "0123abcd-e",
  "name": "report",
  "prompt": "sum up",
  "trigger": "interval",
  "schedule": "1h",
  "watch_path": "",
  "agent_metadata": {
    "team": "ops"
  },
  "max_turns": 10,
  "system_prompt": "",
  "status": "completed",
  "created_at": "2023-11-14T22:13:20.123456789Z",
  "last_run_at": "2023-11-14T22:15:00.500Z",
  "run_count": 1,
  "executions": [
    {
      "execution_id": "89abcdef-0",
      "started_at": "2023-11-14T22:15:00.500Z",
      "finished_at": "2023-11-14T22:15:01Z",
      "status": "completed",
      "answer": "done",
      "error": null,
      "duration_ms": 500.25
    }
  ],
  "enabled": true
})";

TEST(TaskStoreSave, WritesTheIndentedLayoutAndReadsBackEqual) {
  SandboxHome home;
  // Neither level exists yet, so saving has to create the whole path.
  const fs::path dir = home.path() / "deep" / "tasks";
  const Task task = fixture_task();
  auto saved = task_store_save(task_store_new(dir), task);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved.value(), dir / "0123abcd-e.json");
  EXPECT_EQ(read_text(saved.value()), kFixtureFile);

  const auto listed = task_store_list(task_store_new(dir));
  ASSERT_EQ(listed.size(), 1u);
  // Comparing the written text covers each field that the writer puts out in one step.
  EXPECT_EQ(formats::write_task_json(listed[0]), formats::write_task_json(task));
  EXPECT_EQ(listed[0].created_at, task.created_at);

  // The id is unchanged, so the second save replaces the same file.
  Task renamed = task;
  renamed.name = "again";
  ASSERT_TRUE(task_store_save(task_store_new(dir), renamed));
  EXPECT_EQ(task_store_list(task_store_new(dir)).at(0).name, "again");
  // Exactly one entry: neither a second task file nor a leftover working file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(TaskStoreSave, RefusesIdsThatAreNotOnePathComponent) {
  SandboxHome home;
  const fs::path dir = home.path() / "tasks";
  // The last id is given its length of 3, because a string built from the bare literal would stop
  // at the null byte and become "a", an acceptable id.
  const std::vector<std::string> ids = {
      "", ".", "..", "../escape", "a/b", "/abs", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    Task task = fixture_task();
    task.id = id;
    auto saved = task_store_save(task_store_new(dir), task);
    ASSERT_FALSE(saved) << "id " << id;
    EXPECT_NE(saved.error().find("'" + task.id + "'"), std::string::npos) << saved.error();
  }
  // The id is refused before anything is created, so not even the task directory appears.
  EXPECT_FALSE(fs::exists(dir));
  // "../escape" joined to the task directory would have ended up here, one level above it.
  EXPECT_FALSE(fs::exists(home.path() / "escape.json"));
}

TEST(TaskStoreSave, ReportsADirectoryThatCannotBeCreated) {
  SandboxHome home;
  // A regular file stands where a directory is needed, so "blocker/tasks" cannot be created.
  write_text(home.path() / "blocker", "a file");
  auto saved = task_store_save(task_store_new(home.path() / "blocker" / "tasks"), fixture_task());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("blocker"), std::string::npos) << saved.error();
}

TEST(TaskStoreDir, FollowsHomeAndTouchesNothing) {
  // Saves HOME first and restores it at the end, so the changes to HOME below do not reach other
  // tests.
  SandboxHome home;
  EXPECT_EQ(task_store_dir(), home.path() / ".kel" / "tasks");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(task_store_dir(), fs::path(".kel") / "tasks");
  ::unsetenv("HOME");
  // Without HOME: the password database's home, never the shared /tmp/.kel.
  EXPECT_EQ(task_store_dir(), core::home_directory() / ".kel" / "tasks");
  EXPECT_NE(task_store_dir(), fs::path("/tmp/.kel/tasks"));
  // Working out the default path must not create it.
  EXPECT_FALSE(fs::exists(home.path() / ".kel"));
}

}  // namespace
}  // namespace kel::scheduler
