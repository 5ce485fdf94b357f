// Releasing the interpreter lock around engine work, and the guard that keeps any
// C++ exception from crossing into the interpreter.
#pragma once

#include "py/python.hpp"

namespace tessera::py {

// Releases the interpreter lock for the scope; takes it back on every exit, also
// while an exception unwinds, so the guard below always runs with the lock held.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Sets a Python exception for a C++ exception that escaped engine code: MemoryError
// for std::bad_alloc, RuntimeError "internal error: ..." for anything else. Call it
// from a catch block with the lock held.
void set_internal_error();

// Runs an entry point's body and turns any escaping C++ exception into a Python
// exception. `fail` is the entry point's failure value (nullptr or -1).
template <class R, class F>
R guarded(R fail, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_internal_error();
    return fail;
  }
}

}  // namespace tessera::py
