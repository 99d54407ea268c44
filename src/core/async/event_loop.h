// The runtime's own event loop, for a component that waits on its descriptors
// and timers there directly (the HTTP client's transfers).
//
// - `event_loop()` is the Asio io_context the worker threads run, built with
//   the runtime on first use; null when the runtime cannot be built. Its
//   handlers run on the worker threads, any number at once.
// - `WakeOnThisThread`, alive in a handler of that loop, makes the wake-ups
//   the handler issues run their tasks on this same worker once the handler
//   returns, instead of waking another worker for them. A handler that only
//   completes I/O and wakes its waiters saves a thread hand-off per wake-up
//   this way; one that goes on working after its wake-ups should not use it,
//   since the woken tasks wait for it. Outside a worker thread it changes
//   nothing.
//
// Thread safety: both may be used from any thread.
#pragma once

namespace boost::asio {
class io_context;
}

namespace kel::async::detail {

boost::asio::io_context* event_loop();

class WakeOnThisThread {
 public:
  WakeOnThisThread();
  ~WakeOnThisThread();
  WakeOnThisThread(const WakeOnThisThread&) = delete;
  WakeOnThisThread& operator=(const WakeOnThisThread&) = delete;

 private:
  bool previous_;
};

}  // namespace kel::async::detail
