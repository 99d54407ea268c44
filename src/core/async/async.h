// The async vocabulary of the engine: task type, locks, once-cell, semaphore,
// channel, sleep, time-out, join, descriptor waits and the blocking entry.
// Include this header; none of it pulls in Asio.
#pragma once

#include "core/async/channel.h"
#include "core/async/fd_wait.h"
#include "core/async/join.h"
#include "core/async/mutex.h"
#include "core/async/once_cell.h"
#include "core/async/runtime.h"
#include "core/async/rwlock.h"
#include "core/async/semaphore.h"
#include "core/async/task.h"
#include "core/async/timer.h"
