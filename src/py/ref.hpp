// Ref: owns one strong Python reference and drops it when it goes out of scope.
// Every new reference the boundary receives goes into a Ref at once; borrowed
// references stay plain PyObject* for the length of a call; release() hands the
// reference back to Python (a function's return value, a stolen argument).
// Needs the interpreter lock whenever it holds or drops a reference.
#pragma once

#include <utility>

#include "py/python.hpp"

namespace tessera::py {

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (which may be null after a failed call).
  explicit Ref(PyObject* owned) : p_(owned) {}
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace tessera::py
