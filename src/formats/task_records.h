// Task records: a scheduled agent job (`Task`) and one run of it
// (`TaskExecution`), as Python hands them to the task functions and as the
// scheduler keeps them in its task files.
//
// Every member is required but the optional instants, error and duration:
// `Task`'s "last_run_at" and `TaskExecution`'s "finished_at", "error" and
// "duration_ms" (missing or null give none; the array form must still hold
// their places, so it has exactly 15 or 7 elements). Instants are RFC 3339
// text with any offset, held in UTC. Unknown keys are skipped.
//
// Writers put every key in declaration order and never leave one out: an
// absent optional value (and a duration that is not finite) is written as
// null. The task files are the same form, indented.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/time_codec.h"
#include "core/time.h"
#include "formats/record_io.h"

namespace kel::formats {

#define KEL_TASK_TRIGGERS(ROW)  \
  ROW(once, "once")             \
  ROW(cron, "cron")             \
  ROW(interval, "interval")     \
  ROW(file_watch, "file_watch") \
  ROW(manual, "manual")
enum class TaskTrigger { KEL_TASK_TRIGGERS(KEL_ENUMERATOR) };

#define KEL_TASK_STATUSES(ROW) \
  ROW(pending, "pending")      \
  ROW(running, "running")      \
  ROW(completed, "completed")  \
  ROW(failed, "failed")        \
  ROW(scheduled, "scheduled")  \
  ROW(disabled, "disabled")
enum class TaskStatus { KEL_TASK_STATUSES(KEL_ENUMERATOR) };

struct TaskExecution {
  std::string execution_id;
  core::Timestamp started_at;
  std::optional<core::Timestamp> finished_at;
  TaskStatus status = TaskStatus::pending;
  std::string answer;
  std::optional<std::string> error;
  std::optional<double> duration_ms;
};

struct Task {
  std::string id;
  std::string name;
  std::string prompt;
  TaskTrigger trigger = TaskTrigger::manual;
  std::string schedule;
  std::string watch_path;
  std::map<std::string, json::Value> agent_metadata;
  std::uint32_t max_turns = 0;
  std::string system_prompt;
  TaskStatus status = TaskStatus::pending;
  core::Timestamp created_at;
  std::optional<core::Timestamp> last_run_at;
  std::uint32_t run_count = 0;
  std::vector<TaskExecution> executions;
  bool enabled = false;
};

}  // namespace kel::formats

namespace kel::json {

template <>
struct EnumTraits<formats::TaskTrigger> {
  static constexpr std::string_view name = "TaskTrigger";
  static constexpr std::size_t enumerators = 0 KEL_TASK_TRIGGERS(KEL_ENUM_COUNT);
  static constexpr auto names = std::to_array<std::string_view>({KEL_TASK_TRIGGERS(KEL_ENUM_NAME)});
};

template <>
struct EnumTraits<formats::TaskStatus> {
  static constexpr std::string_view name = "TaskStatus";
  static constexpr std::size_t enumerators = 0 KEL_TASK_STATUSES(KEL_ENUM_COUNT);
  static constexpr auto names = std::to_array<std::string_view>({KEL_TASK_STATUSES(KEL_ENUM_NAME)});
};

template <>
struct RecordTraits<formats::TaskExecution> {
  using R = formats::TaskExecution;
  static constexpr std::string_view name = "TaskExecution";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::execution_id>("execution_id"),
        field<&R::started_at>("started_at"),
        field<&R::finished_at>("finished_at"),
        field<&R::status>("status"),
        field<&R::answer>("answer"),
        field<&R::error>("error"),
        field<&R::duration_ms>("duration_ms"),
    };
    return list;
  }
};

template <>
struct RecordTraits<formats::Task> {
  using R = formats::Task;
  static constexpr std::string_view name = "Task";
  static const FieldList<R>& fields() {
    static const FieldList<R> list = {
        field<&R::id>("id"),
        field<&R::name>("name"),
        field<&R::prompt>("prompt"),
        field<&R::trigger>("trigger"),
        field<&R::schedule>("schedule"),
        field<&R::watch_path>("watch_path"),
        field<&R::agent_metadata>("agent_metadata"),
        field<&R::max_turns>("max_turns"),
        field<&R::system_prompt>("system_prompt"),
        field<&R::status>("status"),
        field<&R::created_at>("created_at"),
        field<&R::last_run_at>("last_run_at"),
        field<&R::run_count>("run_count"),
        field<&R::executions>("executions"),
        field<&R::enabled>("enabled"),
    };
    return list;
  }
};

}  // namespace kel::json

namespace kel::formats {

inline constexpr auto parse_task_json = parse_record<Task>;

inline constexpr auto read_task_json = read_record<Task>;
inline constexpr auto read_task_execution_json = read_record<TaskExecution>;
inline constexpr auto read_task_execution_list = read_record<std::vector<TaskExecution>>;
inline constexpr auto read_task_trigger_json = read_record<TaskTrigger>;
inline constexpr auto read_task_status_json = read_record<TaskStatus>;

inline constexpr auto write_task_json = write_record<Task>;
inline constexpr auto write_task_execution_json = write_record<TaskExecution>;
inline constexpr auto write_task_execution_list_json = write_record<std::vector<TaskExecution>>;
inline constexpr auto write_task_trigger_json = write_record<TaskTrigger>;
inline constexpr auto write_task_status_json = write_record<TaskStatus>;

}  // namespace kel::formats
