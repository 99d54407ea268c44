// The one way native code calls a Python callback: two str arguments in, one
// str back, under the interpreter lock as CallbackLockScope takes it. The
// call goes through callback_turns(): it runs on this thread, or on the
// thread that holds the lock for callbacks queued meanwhile; it has ended
// when this returns. A native thread keeps the Python thread state of its
// first call (keep_callback_thread_state). Once the interpreter has begun to
// exit, the failure is "the interpreter is shutting down".
//
// An exception raised by the call, or a reply that is not a str, is returned
// as the exception's display (see take_exception_display);
// no Python exception is left set. A KeyboardInterrupt raised by the call is
// its failure too and re-arms the interrupt (PyErr_SetInterrupt), so that the
// caller's signal check sees the Ctrl-C as well. The reply is copied out as
// UTF-8. A call still under way when the interpreter finalises lets its
// thread go there (let_go_at_exit): it never returns.
//
// A caller whose callbacks serve a blocking call passes that call's word
// (`serving`, see call_interruption.h): the call runs marked as serving it, on
// whichever thread runs it.
//
// A caller that passes many second texts, each equal to the one before or
// extending it (the prompts of agents that run one after another, or the
// one task of a parallel round), keeps a `KeptText`: the str of the last
// text is then reused, or extended by the new bytes alone, instead of being
// decoded again from the start.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "python/call_interruption.h"
#include "python/errors.h"
#include "python/python_ref.h"

namespace kel::python {

// The str of the text last built through it. Used with the lock held only.
class KeptText {
 public:
  // A new reference to a str holding `text`, or null with a Python error set.
  PyObject* str_for(std::string_view text);

 private:
  PyObject* fresh(std::string_view text);  // decoded whole, and kept
  PyRef last_;
};

Result<std::string> call_with_two_texts(PyObject* callable, const std::string& first,
                                        const std::string& second, KeptText* kept_second = nullptr,
                                        const CallInterruption* serving = nullptr);

}  // namespace kel::python
