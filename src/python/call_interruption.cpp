/*
 * Keeps a per-thread pointer to the innermost served call's word; nested ServingCall scopes save
 * and restore it, so they must end in reverse order.
 */
#include "python/call_interruption.h"

namespace kel::python {

namespace {
thread_local const CallInterruption* t_served = nullptr;
}  // namespace

ServingCall::ServingCall(const CallInterruption* interruption) : previous_(t_served) {
  if (interruption != nullptr) t_served = interruption;
}

ServingCall::~ServingCall() {
  t_served = previous_;
}

const CallInterruption* served_call() {
  return t_served;
}

}  // namespace kel::python
