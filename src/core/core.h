// core: the shared foundation every component builds on. The helpers of this folder (text and
// ASCII classes, Unicode, UTF-8, time, ids, hashing, files written atomically, diagnostics and
// tracing, the user's environment), the JSON value, reader, record codec and writers (json/),
// the task runtime and its vocabulary (async/, see async.h), the HTTP(S) client (http/) and
// child processes (process/).
//
// Face: what the other components include (scripts/include-graph.py faces holds them to it).
//   core/*.h                       every helper of this folder
//   core/async/async.h             the async vocabulary, and the parts it gathers:
//   core/async/channel.h
//   core/async/fd_wait.h
//   core/async/join.h
//   core/async/mutex.h
//   core/async/once_cell.h
//   core/async/runtime.h
//   core/async/rwlock.h
//   core/async/semaphore.h
//   core/async/task.h
//   core/async/timer.h
//   core/async/watch.h
//   core/http/http_client.h
//   core/json/*.h                  the JSON layer is the system's vocabulary
//   core/process/child_process.h
//   core/process/pipe_stream.h
#pragma once
