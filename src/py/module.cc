// The module definition and its execution step. PyInit__core only returns the
// definition (multi-phase initialisation); everything else happens in exec, in the
// order that the module's attribute table fixes.
#include "py/module.hpp"

#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/ref.hpp"

namespace tessera::py {

// The function object's self is the module and its __module__ the module's name.
// PyModule_AddObjectRef does not steal, so the Ref fn still drops the creating reference.
int add_function(PyObject* module, PyMethodDef* def) {
  Ref name(PyModule_GetNameObject(module));
  if (!name) return -1;
  Ref fn(PyCFunction_NewEx(def, module, name.get()));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

namespace {

// Both return the constants from module.hpp as Python ints; METH_NOARGS passes null as the second
// argument.
PyObject* api_version(PyObject*, PyObject*) { return PyLong_FromLong(kApiVersion); }
PyObject* algo_version(PyObject*, PyObject*) { return PyLong_FromLong(kAlgoVersion); }

PyMethodDef kApiVersionDef = {
    "api_version", api_version, METH_NOARGS,
    "api_version()\n--\n\n"
    "Returns the version of the data contract between the Python side and this module."};
PyMethodDef kAlgoVersionDef = {
    "algo_version", algo_version, METH_NOARGS,
    "algo_version()\n--\n\n"
    "Returns the version of the algorithm contract (`docs/ALGORITHM.md`)."};

// Wrapped in guarded, so a C++ exception from any adder fails the import with -1 instead of
// crossing into the interpreter. The first adder that returns a negative value stops the loop, and
// the attributes after it are not added.
int exec_module(PyObject* module) {
  return guarded(-1, [&]() -> int {
    // Attribute order: mine, match_state, check_state, merge_states, match_templates,
    // compare_runs, render_report, inspect_sample, api_version, algo_version,
    // default_masks, NativeMiner, NativeExtractor, NativeMasker, the exception
    // types, __version__.
    int (*const adders[])(PyObject*) = {
        add_mining_functions,
        add_assign_function,
        add_merge_states,
        add_match_templates,
        add_compare_runs,
        add_render_report,
        add_inspect_sample,
        add_version_functions,
        add_default_masks,
        add_native_miner,
        add_native_extractor,
        add_native_masker,
        add_exception_types,
    };
    for (auto add : adders)
      if (add(module) < 0) return -1;
    return PyModule_AddStringConstant(module, "__version__", kPackageVersion);
  });
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// An m_size of 0 gives the module no per-module state; the Py_mod_exec slot runs exec_module on
// the module object the interpreter creates.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Native engine of tessera.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

int add_version_functions(PyObject* module) {
  if (add_function(module, &kApiVersionDef) < 0) return -1;
  return add_function(module, &kAlgoVersionDef);
}

int add_exception_types(PyObject* module) {
  static constexpr const char* kNames[] = {"CoreConfigError", "CoreFormatError", "CoreSourceError",
                                           "CoreStateError"};
  // kNames must follow the order of the CoreException values, since index i names the type that
  // exception_type returns for value i.
  for (int i = 0; i < 4; ++i) {
    PyObject* type = exception_type(static_cast<CoreException>(i));
    if (!type) return -1;
    if (PyModule_AddObjectRef(module, kNames[i], type) < 0) return -1;
  }
  return 0;
}

}  // namespace tessera::py

extern "C" PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&tessera::py::kModule); }
