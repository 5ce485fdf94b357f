// Building the module `_core`: the execution step adds every attribute in a fixed
// order (functions, classes, exception types, __version__); each group of the
// boundary contributes an adder declared here. An adder returns 0, or -1 with the
// Python exception that made it fail, which stops the import.
#pragma once

#include "py/python.hpp"

namespace tessera::py {

inline constexpr const char* kPackageVersion = "0.5.0";
inline constexpr long kApiVersion = 19;
inline constexpr long kAlgoVersion = 2;

// Adds one module-level function built from `def` (which must outlive the module:
// keep it static). Its __module__ is the module's name.
int add_function(PyObject* module, PyMethodDef* def);

// Adders, in the order the execution step calls them.
int add_mining_functions(PyObject* module);   // mine, match_state, check_state
int add_assign_function(PyObject* module);    // assign
int add_merge_states(PyObject* module);       // merge_states
int add_state_header(PyObject* module);       // state_header
int add_match_templates(PyObject* module);    // match_templates
int add_compare_runs(PyObject* module);       // compare_runs
int add_render_report(PyObject* module);      // render_report
int add_inspect_sample(PyObject* module);     // inspect_sample
int add_version_functions(PyObject* module);  // api_version, algo_version
int add_default_masks(PyObject* module);      // default_masks, readable_masks
int add_native_miner(PyObject* module);       // NativeMiner
int add_native_extractor(PyObject* module);   // NativeExtractor
int add_native_masker(PyObject* module);      // NativeMasker
int add_exception_types(PyObject* module);    // the four Core*Error types

}  // namespace tessera::py
