// GuardedMemgine: a memory engine together with the lock that keeps its
// one-caller rule.
//
// A Memgine is not synchronised (memgine.h): one caller at a time, for a
// whole operation. The guard owns the engine and its mutex and reaches the
// engine only through `lock()`, which waits for the mutex and hands out the
// engine with the mutex held for as long as the returned Locked lives; an
// operation of several calls, or an asynchronous one run to completion,
// keeps one Locked for all of it. A Locked cannot be copied or moved, so it
// never outlives the scope that took it.
//
// The mutex is a std::mutex: a caller that holds other locks takes them in
// one order around it (the Python layer: the interpreter lock first), and no
// Locked is held across a co_await.
//
// Thread safety: `lock()` may be called from any thread.
#pragma once

#include <mutex>

#include "memgine/memgine.h"

namespace kel::memgine {

class GuardedMemgine {
 public:
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    Memgine& operator*() const { return engine_; }
    Memgine* operator->() const { return &engine_; }

   private:
    friend class GuardedMemgine;
    Locked(std::mutex& mutex, Memgine& engine) : hold_(mutex), engine_(engine) {}
    std::lock_guard<std::mutex> hold_;
    Memgine& engine_;
  };

  // The engine of the default configuration, without a model handle.
  GuardedMemgine() : engine_(memgine_new()) {}
  GuardedMemgine(const GuardedMemgine&) = delete;
  GuardedMemgine& operator=(const GuardedMemgine&) = delete;

  Locked lock() { return Locked(mutex_, engine_); }

 private:
  std::mutex mutex_;
  Memgine engine_;
};

}  // namespace kel::memgine
