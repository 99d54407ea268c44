// The module functions run_swarm, run_pipeline, run_supervisor,
// run_map_reduce and run_vote: they resolve the agent runner while the
// interpreter lock is held (before any JSON is read), then run the pattern's
// entry function with the lock released and return its result JSON. Bad JSON
// and pattern failures raise RuntimeError with the entry's text unchanged.
// Agent callbacks of parallel swarms, debates and mappers run on worker
// threads; the others on the calling thread. A Ctrl-C that ends the call ends
// the blocking calls its agents make as well, on whatever thread they run (the
// runner's interruption, see python_agent_runner.h).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "multi/entry_functions.h"
#include "python/blocking_entry.h"
#include "python/method_bodies.h"
#include "python/python_agent_runner.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// The entry's result; a Ctrl-C that ends it ends the agents' own blocking calls too.
PyObject* entry_result(PythonAgentRunner& runner, async::Task<multi::EntryResult> entry) {
  multi::EntryResult result = run_blocking(std::move(entry), &runner.interruption());
  if (!result) raise_error(PyExc_RuntimeError, result.error());
  return text_result(result.value());
}

}  // namespace

PyObject* run_swarm_function(std::string mode, std::string agents_json, std::string task,
                             std::optional<PyRef> agent_fn,
                             std::optional<std::string> synthesizer_json) {
  std::shared_ptr<PythonAgentRunner> runner = resolve_agent_runner(std::move(agent_fn));
  return entry_result(
      *runner, multi::run_swarm_json(std::move(mode), std::move(agents_json), std::move(task),
                                     runner, std::move(synthesizer_json)));
}

PyObject* run_pipeline_function(std::string stages_json, std::string task,
                                std::optional<PyRef> agent_fn) {
  std::shared_ptr<PythonAgentRunner> runner = resolve_agent_runner(std::move(agent_fn));
  return entry_result(*runner,
                      multi::run_pipeline_json(std::move(stages_json), std::move(task), runner));
}

PyObject* run_supervisor_function(std::string workers_json, std::string supervisor_json,
                                  std::string task, std::uint32_t max_rounds,
                                  std::optional<PyRef> agent_fn) {
  std::shared_ptr<PythonAgentRunner> runner = resolve_agent_runner(std::move(agent_fn));
  return entry_result(
      *runner, multi::run_supervisor_json(std::move(workers_json), std::move(supervisor_json),
                                          std::move(task), max_rounds, runner));
}

PyObject* run_map_reduce_function(std::string mapper_json, std::string reducer_json,
                                  std::string task, std::string items_json,
                                  std::optional<PyRef> agent_fn) {
  std::shared_ptr<PythonAgentRunner> runner = resolve_agent_runner(std::move(agent_fn));
  return entry_result(*runner,
                      multi::run_map_reduce_json(std::move(mapper_json), std::move(reducer_json),
                                                 std::move(task), std::move(items_json), runner));
}

PyObject* run_vote_function(std::string agents_json, std::string task,
                            std::optional<PyRef> agent_fn,
                            std::optional<std::string> synthesizer_json) {
  std::shared_ptr<PythonAgentRunner> runner = resolve_agent_runner(std::move(agent_fn));
  return entry_result(*runner, multi::run_vote_json(std::move(agents_json), std::move(task), runner,
                                                    std::move(synthesizer_json)));
}

}  // namespace kel::python
