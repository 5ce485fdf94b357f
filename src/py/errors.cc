#include "py/errors.hpp"

#include <atomic>
#include <exception>
#include <new>
#include <string>

#include "py/gil.hpp"

namespace tessera::py {
namespace {

struct ExceptionInfo {
  const char* name;
  const char* doc;
};

constexpr ExceptionInfo kInfos[] = {
    {"_core.CoreConfigError", "Invalid configuration."},
    {"_core.CoreFormatError", "Invalid or unusable log format."},
    {"_core.CoreSourceError", "A source could not be read."},
    {"_core.CoreStateError", "A state file cannot be used."},
};

// Published type objects; each holds one strong reference for the life of the
// process. Other interpreters are not supported, so one slot per type suffices.
std::atomic<PyObject*> g_types[4];

}  // namespace

PyObject* exception_type(CoreException which) {
  auto& slot = g_types[static_cast<int>(which)];
  if (PyObject* t = slot.load(std::memory_order_acquire)) return t;
  const ExceptionInfo& info = kInfos[static_cast<int>(which)];
  // Creating a type can run Python code, which may switch threads: another thread
  // may publish its own type meanwhile, so publish with compare-and-swap.
  PyObject* created = PyErr_NewExceptionWithDoc(info.name, info.doc, PyExc_Exception, nullptr);
  if (!created) return nullptr;
  PyObject* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
    Py_DECREF(created);
    return expected;
  }
  return created;
}

void SavedError::fetch() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  type_ = Ref(t);
  value_ = Ref(v);
  traceback_ = Ref(tb);
}

void SavedError::restore() {
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

void raise_engine_error(const EngineError& error, SavedError* recorded) {
  CoreException which = CoreException::Config;
  switch (error.kind()) {
    case ErrorKind::Config:
      which = CoreException::Config;
      break;
    case ErrorKind::Format:
      which = CoreException::Format;
      break;
    case ErrorKind::Source:
      which = CoreException::Source;
      break;
    case ErrorKind::State:
      which = CoreException::State;
      break;
    case ErrorKind::Cancelled:
      if (recorded && !recorded->empty()) {
        recorded->restore();
      } else {
        PyErr_SetString(PyExc_KeyboardInterrupt, "run cancelled");
      }
      return;
  }
  const std::string& message = error.message();
  PyObject* type = exception_type(which);
  if (!type) return;  // the interpreter's own error is set
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void set_internal_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
  }
}

}  // namespace tessera::py
