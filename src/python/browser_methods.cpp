// Browser methods of KelRuntime: browser_run and browser_close.
//
// browser_run releases the interpreter lock for the whole launch and script
// run; its failures (launch, script parse, session reference) raise
// RuntimeError with the runner's text unchanged, while a failing step is a
// record of the result. browser_close returns at once, keeping the
// interpreter lock, when no session was ever launched; otherwise it closes
// the current session with the lock released. It never raises.
#include "browser/browse_script_runner.h"
#include "platform/system_credential_store.h"
#include "python/blocking_entry.h"
#include "python/kel_runtime_type.h"
#include "python/method_bodies.h"
#include "python/result_conversion.h"

namespace kel::python {

PyObject* browser_run_method(KelRuntimeState& runtime, std::string script_json,
                             std::optional<std::uint32_t> width,
                             std::optional<std::uint32_t> height, std::optional<bool> headed) {
  browser::BrowseRunOptions options{width, height, headed};
  auto result = run_blocking(browser::run_browse_script(runtime.browser_session,
                                                        platform::system_credential_store(),
                                                        std::move(script_json), options));
  if (!result) raise_error(PyExc_RuntimeError, result.error());
  return text_result(*result);
}

PyObject* browser_close_method(KelRuntimeState& runtime) {
  auto session = runtime.browser_session.current();
  if (session) run_blocking(browser::close_browser_session(*session));
  return none_result();
}

}  // namespace kel::python
