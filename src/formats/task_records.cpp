/*
 * Gives tasks, their executions and the two enums named entry points over the shared JSON codec.
 * Readers continue from a deserializer's current position and report a status, the parser takes a
 * whole task text, and writers return compact text.
 */
#include "formats/task_records.h"

namespace kel::formats {

json::ReadResult<Task> parse_task_json(std::string_view text) { return json::read_text<Task>(text); }

json::ReadStatus read_task_json(json::Deserializer& de, Task& out) { return json::Codec<Task>::read(de, out); }
json::ReadStatus read_task_execution_json(json::Deserializer& de, TaskExecution& out) {
  return json::Codec<TaskExecution>::read(de, out);
}
// Reads one array of executions as a single value, using the same element form that a task's own
// "executions" member holds.
json::ReadStatus read_task_execution_list(json::Deserializer& de, std::vector<TaskExecution>& out) {
  return json::Codec<std::vector<TaskExecution>>::read(de, out);
}
json::ReadStatus read_task_trigger_json(json::Deserializer& de, TaskTrigger& out) {
  return json::Codec<TaskTrigger>::read(de, out);
}
json::ReadStatus read_task_status_json(json::Deserializer& de, TaskStatus& out) {
  return json::Codec<TaskStatus>::read(de, out);
}

std::string write_task_json(const Task& task) { return json::write_compact(task); }
std::string write_task_execution_json(const TaskExecution& execution) { return json::write_compact(execution); }
std::string write_task_execution_list_json(const std::vector<TaskExecution>& executions) {
  return json::write_compact(executions);
}
// Yields a complete JSON text for the bare enum, so the result includes the quotes:
// `TaskTrigger::cron` gives "cron" as a quoted string.
std::string write_task_trigger_json(TaskTrigger trigger) { return json::write_compact(trigger); }
std::string write_task_status_json(TaskStatus status) { return json::write_compact(status); }

}  // namespace kel::formats
