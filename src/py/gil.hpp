// Working without the interpreter lock, and the guard that keeps any C++ exception
// from crossing into the interpreter.
//
// The one idiom of an entry point: convert the arguments with the lock held, then
//   return run_unlocked([&] { return engine_call(...); },       // a Result<T> or Status
//                       [&](T& value) { return encode(value); });  // a new reference
// The work's Result is its return value, so no path can leave it unset; its error
// becomes the Python exception of its kind with the lock held again.
#pragma once

#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "py/errors.hpp"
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

// Runs `work()` without the interpreter lock and returns what it returned. The
// value is built before the lock is taken back; `work` must not touch Python.
template <class Work>
std::invoke_result_t<Work&> unlocked(Work&& work) {
  GilRelease released;
  return work();
}

// Runs `work()`, which returns a Result<T> or a Status, without the interpreter
// lock. On success returns `convert(T&)` (`convert()` for a Status), a new reference
// or null with the Python error set; on failure raises the error (a Cancelled one
// as `recorded` says, see raise_engine_error) and returns null.
template <class Work, class Convert>
PyObject* run_unlocked(Work&& work, Convert&& convert, SavedError* recorded = nullptr) {
  auto result = unlocked(work);
  if (!result.ok()) {
    raise_engine_error(result.error(), recorded);
    return nullptr;
  }
  if constexpr (std::is_same_v<decltype(result), Status>) {
    return convert();
  } else {
    return convert(result.value());
  }
}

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
