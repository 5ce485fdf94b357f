// The ProgressSink of a Python call: forwards consumed byte counts to the caller's
// progress callable and lets Python run its signal handlers, from any engine thread.
// The first Python exception (raised by the callable or by a signal handler, such as
// KeyboardInterrupt after Ctrl-C) is recorded and cancels the run; the boundary
// raises it when the engine stops with Cancelled.
//
// Thread-safety: report() and cancelled() may be called from any thread, with or
// without the interpreter lock released by that thread; they take the lock for each
// call into Python. The recorded exception is guarded by its own mutex.
#pragma once

#include <atomic>
#include <mutex>

#include "io/progress.hpp"
#include "py/errors.hpp"

namespace tessera::py {

class PyProgressSink final : public ProgressSink {
 public:
  // `callable` is borrowed (may be null: then report() does nothing); the caller
  // keeps it alive for the sink's life.
  explicit PyProgressSink(PyObject* callable) : callable_(callable) {}

  void report(uint64_t bytes) override;
  bool cancelled() override;

  // The recorded exception, for raise_engine_error after the engine stopped with
  // Cancelled. Call with the interpreter lock held, after every engine thread ended.
  SavedError* recorded() { return &first_error_; }
  // Whether an exception has been recorded; any thread, without the lock.
  bool failed() const { return cancelled_.load(std::memory_order_acquire); }
  // Records the pending Python exception if none is recorded yet, else drops it, and
  // cancels the run: also for other callables of the same call. Needs the
  // interpreter lock.
  void record_pending();

 private:

  PyObject* const callable_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  SavedError first_error_;  // guarded by mu_
};

}  // namespace tessera::py
