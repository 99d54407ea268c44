// What a blocking call ended by Ctrl-C tells the callbacks it runs on other threads.
//
// Python runs signal handlers on its main thread only, so a blocking call made on any other thread
// never sees a Ctrl-C itself. Such a call made inside a callback of another call (an agent of a
// parallel pattern asking the local model, on the blocking pool) belongs to that other call's
// work: once Ctrl-C has ended the other call, the nested one must end too, or its work (a long
// local generation holding the runtime's model) would go on after the caller has its
// KeyboardInterrupt.
//
// - `CallInterruption`: the word itself, owned by whoever runs the callbacks (the agent runner of
//   one call); set once, by the blocking entry that Ctrl-C ended; read from any thread.
// - `ServingCall`: marks this thread, for its lifetime, as running a callback of the call whose
//   word is `interruption` (null marks nothing); `served_call()` is the innermost such word on
//   this thread, null outside callbacks. The blocking entry reads it when it starts, and a
//   callback's KeyboardInterrupt is not re-armed for a call that was already ended
//   (text_callback_call.h).
#pragma once

#include <atomic>

namespace kel::python {

class CallInterruption {
 public:
  void set() { set_.store(true, std::memory_order_release); }
  bool is_set() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

class ServingCall {
 public:
  explicit ServingCall(const CallInterruption* interruption);
  ~ServingCall();
  ServingCall(const ServingCall&) = delete;
  ServingCall& operator=(const ServingCall&) = delete;

 private:
  const CallInterruption* previous_;
};

const CallInterruption* served_call();

}  // namespace kel::python
