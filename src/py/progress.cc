/*
 * Sends each byte count to the Python callable under the interpreter lock and polls Python's
 * signal handlers for cancellation. A failure on either path goes through record_pending, which
 * keeps only the first exception and sets the flag that later cancelled() calls return without
 * entering Python.
 */
#include "py/progress.hpp"

namespace tessera::py {

void PyProgressSink::record_pending() {
  std::lock_guard<std::mutex> lock(mu_);
  if (first_error_.empty()) {
    first_error_.fetch();
  } else {
    PyErr_Clear();
  }
  cancelled_.store(true, std::memory_order_release);
}

void PyProgressSink::report(uint64_t bytes) {
  if (!callable_) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  {  // the references die before the lock is released
    Ref n(PyLong_FromUnsignedLongLong(bytes));
    Ref ret(n ? PyObject_CallFunctionObjArgs(callable_, n.get(), nullptr) : nullptr);
    if (!ret) record_pending();
  }
  PyGILState_Release(gil);
}

bool PyProgressSink::cancelled() {
  if (cancelled_.load(std::memory_order_acquire)) return true;
  PyGILState_STATE gil = PyGILState_Ensure();
  if (PyErr_CheckSignals() < 0) record_pending();
  PyGILState_Release(gil);
  return cancelled_.load(std::memory_order_acquire);
}

}  // namespace tessera::py
