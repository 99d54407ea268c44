// infer_stream: one generation streamed to a Python callback.
//
// The method reads its arguments and `tools_json` (a JSON array, passed on
// unchanged) with the interpreter lock held, then runs
// `stream_inference_to_python` with the lock released. The generation runs on
// the task runtime's workers and feeds a channel of 64 events; the body, on
// the calling thread, takes each event in order, writes its JSON, calls
// on_event with the lock taken for that call only (it may call any method of
// the module meanwhile, as from top-level Python), and folds the event into
// the stream's text and tool calls. A slow callback therefore slows the
// generation instead of piling events up, and other Python threads run
// between two events.
//
// An `Exception` raised by on_event is printed with its traceback and
// cleared; the stream goes on. Any other exception (KeyboardInterrupt,
// SystemExit, ...) ends the stream at once: no event is delivered after it,
// the generation ends at its next event (its transfer closed, its key given
// back, as for a Ctrl-C) and the exception is raised by infer_stream,
// unprinted. Python's signal handlers run before each event
// too, so a Ctrl-C ends the stream whether it lands in on_event or between
// two events. A stream that cannot start, or that fails after it started,
// raises RuntimeError "stream error: {}" — in the second case after the
// events already delivered, so partial text is never returned as a complete
// answer.
#include <string>
#include <utility>
#include <vector>

#include "core/json/reader.h"
#include "inference/engine/generate_stream.h"
#include "inference/inference_json.h"
#include "python/blocking_entry.h"
#include "python/inference_calls.h"
#include "python/interpreter_lock.h"
#include "python/method_bodies.h"
#include "python/python_ref.h"
#include "python/result_conversion.h"

namespace kel::python {

namespace {

using StreamOutcome = Result<std::string, std::string>;

// on_event(text), its reply dropped; with the lock held. An exception it raised stays set.
void call_with_text(PyObject* on_event, const std::string& text) {
  PyRef arguments = PyRef::owned(PyTuple_New(1));
  PyObject* item = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!arguments || item == nullptr) {
    Py_XDECREF(item);
    return;
  }
  PyTuple_SetItem(arguments.get(), 0, item);  // steals
  PyRef reply = PyRef::owned(
      let_go_at_exit([&] { return PyObject_Call(on_event, arguments.get(), nullptr); }));
  let_go_at_exit([&] { reply.reset(); });  // a finaliser may run Python code
}

// Calls on_event(text) under the lock, after the pending signal handlers. False when the stream
// must end: a handler raised, or on_event raised an exception that is not an `Exception`; the
// exception is then kept in `ending`. An `Exception` of on_event's is printed and cleared.
bool deliver(PyObject* on_event, const std::string& text, KeptException& ending) {
  CallbackLockScope lock;
  if (!lock.entered()) return true;  // the interpreter is finalising
  const bool signalled = let_go_at_exit(PyErr_CheckSignals) != 0;
  if (!signalled) call_with_text(on_event, text);
  if (PyErr_Occurred() == nullptr) return true;
  if (signalled || PyErr_ExceptionMatches(PyExc_Exception) == 0) {
    ending.keep_current();
    return false;
  }
  let_go_at_exit([] { PyErr_PrintEx(0); });
  return true;
}

async::Task<StreamOutcome> stream_inference_to_python(inference::EngineHandle engine,
                                                      formats::GenerateRequest request,
                                                      PyRef on_event, KeptException& ending) {
  auto started = co_await inference::generate_stream(std::move(engine), std::move(request));
  if (!started) co_return Err("stream error: " + started.error().display());
  inference::StreamReceiver receiver = std::move(started).value();
  inference::remote::ToolCallAccumulator accumulator;
  while (true) {
    auto item = co_await receiver.recv();
    if (!item) break;
    // The producer ends a failing stream with its error; what came before was delivered.
    if (!*item) co_return Err("stream error: " + item->error().display());
    {
      async::ReentryScope reentry;  // on_event may call the module's blocking methods
      // Returning drops the receiver, which ends the generation at its next event.
      if (!deliver(on_event.get(), inference::stream_event_json(**item), ending))
        co_return Err(std::string());
    }
    accumulator.apply(**item);
  }
  auto finished = std::move(accumulator).finish();
  co_return inference::stream_result_json(finished.text, finished.tool_calls);
}

std::optional<std::vector<json::Value>> tools_or_raise(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto tools = json::read_text<std::vector<json::Value>>(*text);
  if (!tools) raise_error(PyExc_ValueError, "invalid tools JSON: " + tools.error().display());
  return std::move(tools).value();
}

}  // namespace

PyObject* infer_stream_method(KelRuntimeState& runtime, std::string prompt, PyRef on_event,
                              std::optional<std::string> model,
                              std::optional<std::uint64_t> max_tokens,
                              std::optional<std::string> context,
                              std::optional<std::string> tools_json) {
  inference::EngineHandle engine = engine_of(runtime);
  formats::GenerateRequest request;
  request.tools = tools_or_raise(tools_json);
  request.prompt = std::move(prompt);
  request.model = std::move(model);
  request.params.max_tokens = max_tokens.value_or(kDefaultMaxTokens);
  request.context = std::move(context);
  KeptException ending;
  StreamOutcome outcome = run_blocking(stream_inference_to_python(
      std::move(engine), std::move(request), std::move(on_event), ending));
  if (ending.is_set()) ending.raise();
  if (!outcome) raise_error(PyExc_RuntimeError, outcome.error());
  return text_result(*outcome);
}

}  // namespace kel::python
