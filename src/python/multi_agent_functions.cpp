// The module functions run_swarm, run_pipeline, run_supervisor,
// run_map_reduce and run_vote: they resolve the agent runner while the
// interpreter lock is held (before any JSON is read), then run the pattern's
// entry function with the lock released and return its result JSON. Bad JSON
// and pattern failures raise RuntimeError with the entry's text unchanged.
// Agent callbacks of parallel swarms, debates and mappers run on worker
// threads; the others on the calling thread.
#include <utility>
#include <variant>

#include "multi/entry_functions.h"
#include "python/blocking_entry.h"
#include "python/method_bodies.h"
#include "python/python_agent_runner.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

// The runner over argument `i` (an optional agent_fn) or the stored one.
multi::SharedAgentRunner runner_from(Arguments& args, std::size_t i) {
  if (std::holds_alternative<std::monostate>(args.slots()[i])) return resolve_agent_runner({});
  return resolve_agent_runner(args.take_object(i));
}

PyObject* entry_result(async::Task<multi::EntryResult> entry) {
  multi::EntryResult result = run_blocking(std::move(entry));
  if (!result) raise_error(PyExc_RuntimeError, result.error());
  return text_result(result.value());
}

}  // namespace

PyObject* run_swarm_function(Call& call) {
  Arguments& args = call.args;
  multi::SharedAgentRunner runner = runner_from(args, 3);
  return entry_result(multi::run_swarm_json(std::move(args.text(0)), std::move(args.text(1)),
                                            std::move(args.text(2)), std::move(runner),
                                            args.optional_text(4)));
}

PyObject* run_pipeline_function(Call& call) {
  Arguments& args = call.args;
  multi::SharedAgentRunner runner = runner_from(args, 2);
  return entry_result(multi::run_pipeline_json(std::move(args.text(0)), std::move(args.text(1)),
                                               std::move(runner)));
}

PyObject* run_supervisor_function(Call& call) {
  Arguments& args = call.args;
  multi::SharedAgentRunner runner = runner_from(args, 4);
  return entry_result(multi::run_supervisor_json(
      std::move(args.text(0)), std::move(args.text(1)), std::move(args.text(2)),
      static_cast<std::uint32_t>(args.integer(3)), std::move(runner)));
}

PyObject* run_map_reduce_function(Call& call) {
  Arguments& args = call.args;
  multi::SharedAgentRunner runner = runner_from(args, 4);
  return entry_result(multi::run_map_reduce_json(std::move(args.text(0)), std::move(args.text(1)),
                                                 std::move(args.text(2)), std::move(args.text(3)),
                                                 std::move(runner)));
}

PyObject* run_vote_function(Call& call) {
  Arguments& args = call.args;
  multi::SharedAgentRunner runner = runner_from(args, 2);
  return entry_result(multi::run_vote_json(std::move(args.text(0)), std::move(args.text(1)),
                                           std::move(runner), args.optional_text(3)));
}

}  // namespace kel::python
