// The inference test programs run ggml on one worker thread: the fixtures are tiny, and ctest
// runs many programs at once.
#include "inference/backend/thread_choice.h"

namespace {
const int kSingleThread = (kel::inference::set_default_thread_count(1), 0);
}  // namespace
