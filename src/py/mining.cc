// The module mining functions `mine`, `match_state` and `check_state`: decode the
// request, run the engine with the interpreter lock released and progress reported
// to the optional callable, then return the result dict or raise.
#include <string>

#include "engine/lib.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"
#include "py/progress.hpp"
#include "py/request.hpp"
#include "py/result.hpp"

namespace tessera::py {
namespace {

enum class Operation { Mine, Match, Check };

// The engine side of a call: the state files are checked around the operation,
// before any input is read.
Result<EngineResult> run_engine(Operation op, const MineRequest& request, bool exact, ProgressSink* progress) {
  TESSERA_TRY(check_state_files(request));
  if (op == Operation::Mine) return mine(request, progress);
  if (op == Operation::Match) return match_state(request, exact, progress);
  return check_state(request, progress);
}

PyObject* run(Operation op, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* kwlist[] = {"request", "progress", nullptr};
  PyObject* request = nullptr;
  PyObject* progress = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &request, &progress))
    return nullptr;
  if (!check_dict(request, "request")) return nullptr;
  bool exact = false;
  if (op == Operation::Match) {
    // `exact` is looked at before anything else of the request; given, even as
    // None, it must be a bool.
    if (PyObject* v = lookup_key(request, "exact")) {
      auto b = to_bool(v, "exact");
      if (!b) return nullptr;
      exact = *b;
    } else if (PyErr_Occurred()) {
      return nullptr;
    }
  }
  auto decoded = decode_request(request);
  if (!decoded) return nullptr;

  Ref keep_progress = Ref::borrow(progress == Py_None ? nullptr : progress);
  PyProgressSink sink(keep_progress.get());
  return run_unlocked([&] { return run_engine(op, *decoded, exact, &sink); },
                      [](EngineResult& result) { return encode_result(result).release(); }, sink.recorded());
}

PyObject* py_mine(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] { return run(Operation::Mine, args, kwargs, "O|O:mine"); });
}
PyObject* py_match_state(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr,
                            [&] { return run(Operation::Match, args, kwargs, "O|O:match_state"); });
}
PyObject* py_check_state(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr,
                            [&] { return run(Operation::Check, args, kwargs, "O|O:check_state"); });
}

PyMethodDef kMineDef = {
    "mine", as_method(py_mine),
    METH_VARARGS | METH_KEYWORDS,
    "mine(request, progress=None)\n--\n\n"
    "Mines templates from one or more runs. `progress`, when given, is called with consumed byte counts."};
PyMethodDef kMatchStateDef = {
    "match_state", as_method(py_match_state),
    METH_VARARGS | METH_KEYWORDS,
    "match_state(request, progress=None)\n--\n\n"
    "Assigns the records of one or more runs to the templates of the saved state of `request` and learns "
    "nothing. The\nrequest is the one of `mine` with a state to load and an optional `exact` flag (a record "
    "fits a template only when\nevery constant token equals); the result has the same layout plus "
    "`unmatched`."};
PyMethodDef kCheckStateDef = {
    "check_state", as_method(py_check_state),
    METH_VARARGS | METH_KEYWORDS,
    "check_state(request, progress=None)\n--\n\n"
    "Checks one or more runs against the saved state of `request`: the records are matched, and those that "
    "fit no template\nare mined by themselves. The request is the one of `match_state`; the result is its "
    "result plus `model` (the\ntemplates of the state with the counts it saved) and `new_templates`."};

}  // namespace

int add_mining_functions(PyObject* module) {
  if (add_function(module, &kMineDef) < 0) return -1;
  if (add_function(module, &kMatchStateDef) < 0) return -1;
  return add_function(module, &kCheckStateDef);
}

}  // namespace tessera::py
