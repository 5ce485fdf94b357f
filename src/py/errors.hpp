// The module's four exception types and the conversion of an EngineError into a
// Python exception. Every engine failure becomes a Python exception here, exactly
// once, with the interpreter lock held.
#pragma once

#include "core/error.hpp"
#include "py/ref.hpp"

namespace tessera::py {

enum class CoreException { Config, Format, Source, State };

// The type object of one module exception, created on first use and kept for the
// life of the process (a borrowed reference). Creation is race-safe: the first type
// published wins and a loser's type is dropped. Returns null with an exception set
// only if the interpreter refuses to create the type.
PyObject* exception_type(CoreException which);

// A Python exception taken out of the interpreter's error indicator, to be raised
// again later (the progress sink keeps the first one a callable raised).
class SavedError {
 public:
  // Moves the current error indicator (which must be set) into this object.
  void fetch();
  bool empty() const { return !type_; }
  // Makes the saved exception the current one again; leaves this object empty.
  void restore();

 private:
  Ref type_, value_, traceback_;
};

// Sets the Python exception for `error`. For Cancelled: `recorded`, when it holds an
// exception, is raised again unchanged; otherwise KeyboardInterrupt("run cancelled").
void raise_engine_error(const EngineError& error, SavedError* recorded = nullptr);

}  // namespace tessera::py
