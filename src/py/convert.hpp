// Conversions of Python values into plain C++ values, used by every decoder of the
// boundary. Each returns its value, or an empty optional with exactly one Python
// exception set. `what` names the argument or key in TypeError messages.
//
// All of them need the interpreter lock; none keeps a reference to its input after
// it returns. Each holds one while it runs: a conversion may run Python code
// (__index__, __float__, __iter__) that drops the container's reference to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/ref.hpp"

namespace tessera::py {

// str and subclasses, as UTF-8 bytes.
std::optional<std::string> to_str(PyObject* o, const char* what);
// Any sequence whose items are all str, read by iteration; a str itself is refused
// (it is never taken as a sequence of characters).
std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* what);
// A str file name as Python encodes it for the operating system (os.fsencode: the
// file system encoding with surrogateescape), so that every file Python can open
// can be named. A name holding a NUL is refused as open() refuses it: ValueError
// "embedded null byte".
std::optional<std::string> to_path(PyObject* o, const char* what);
// to_str_list with each item converted by to_path.
std::optional<std::vector<std::string>> to_path_list(PyObject* o, const char* what);
// Exactly True or False, or a NumPy boolean scalar (recognised without importing
// NumPy); 0, 1 and None are refused.
std::optional<bool> to_bool(PyObject* o, const char* what);
// int or anything with __index__; OverflowError when negative or too large.
std::optional<uint64_t> to_u64(PyObject* o, const char* what);
// int or anything with __index__; OverflowError outside the signed 64-bit range.
std::optional<int64_t> to_i64(PyObject* o, const char* what);
// float, int, or anything Python converts to a float.
std::optional<double> to_f64(PyObject* o, const char* what);
// dict and subclasses; false with TypeError otherwise.
bool check_dict(PyObject* o, const char* what);

// Looking up request keys. `found` is false with no exception when a key is absent.
// A failing lookup propagates its Python error (the return value is then null and
// PyErr_Occurred() is set).
//
// Required: KeyError("missing request key '{}'") when absent. Returns a borrowed
// reference valid while the dict holds it: a decoder that runs Python code between
// lookups (any conversion may) holds a reference to its dict for its whole run.
PyObject* required_key(PyObject* dict, const char* key);
// Optional: null with no exception when absent or None; null with an exception set
// when the lookup failed (check PyErr_Occurred()).
PyObject* optional_key(PyObject* dict, const char* key);

// Key readers: one key of a request dict converted into `out`. False with exactly
// one Python exception set on failure. A required key that is absent raises
// KeyError("missing request key '{}'"); an optional key that is absent or None
// leaves `out` untouched.
bool read_required(PyObject* dict, const char* key, std::string& out);
bool read_required(PyObject* dict, const char* key, std::vector<std::string>& out);
bool read_required(PyObject* dict, const char* key, bool& out);
bool read_required(PyObject* dict, const char* key, uint64_t& out);
bool read_required(PyObject* dict, const char* key, double& out);
bool read_optional(PyObject* dict, const char* key, std::optional<std::string>& out);

// Plain lookup: the value (None included) as a borrowed reference, or null when
// absent (no exception) or when the lookup failed (exception set).
PyObject* lookup_key(PyObject* dict, const char* key);

// Decodes engine bytes as UTF-8 with U+FFFD for invalid sequences.
Ref str_of(std::string_view bytes);

}  // namespace tessera::py
