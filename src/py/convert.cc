#include "py/convert.hpp"

#include <cstring>

namespace tessera::py {
namespace {

void type_error(const char* what, const char* expected, PyObject* got) {
  Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__name__"));
  const char* name = "?";
  if (type_name && PyUnicode_Check(type_name.get())) name = PyUnicode_AsUTF8AndSize(type_name.get(), nullptr);
  if (!name) name = "?";
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", what, expected, name);
}

// NumPy's boolean scalar type is numpy.bool (numpy.bool_ before NumPy 2); it is
// recognised by module and name so that NumPy is never imported here.
bool is_numpy_bool(PyObject* o) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  Ref name(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0);
}

}  // namespace

std::optional<std::string> to_str(PyObject* o, const char* what) {
  if (!PyUnicode_Check(o)) {
    type_error(what, "str", o);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    type_error(what, "a sequence of str", o);
    return std::nullopt;
  }
  Ref it(PyObject_GetIter(o));
  if (!it) return std::nullopt;
  std::vector<std::string> out;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!PyUnicode_Check(item.get())) {
      type_error(what, "a sequence of str", item.get());
      return std::nullopt;
    }
    auto s = to_str(item.get(), what);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<std::string> to_path(PyObject* o, const char* what) {
  if (!PyUnicode_Check(o)) {
    type_error(what, "str", o);
    return std::nullopt;
  }
  Ref bytes(PyUnicode_EncodeFSDefault(o));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  std::string path(data, static_cast<size_t>(size));
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return path;
}

std::optional<std::vector<std::string>> to_path_list(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    type_error(what, "a sequence of str", o);
    return std::nullopt;
  }
  Ref it(PyObject_GetIter(o));
  if (!it) return std::nullopt;
  std::vector<std::string> out;
  while (Ref item{PyIter_Next(it.get())}) {
    if (!PyUnicode_Check(item.get())) {
      type_error(what, "a sequence of str", item.get());
      return std::nullopt;
    }
    auto s = to_path(item.get(), what);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<bool> to_bool(PyObject* o, const char* what) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  const Ref hold = Ref::borrow(o);
  if (is_numpy_bool(o)) {
    const int v = PyObject_IsTrue(o);
    if (v < 0) return std::nullopt;
    return v == 1;
  }
  type_error(what, "bool", o);
  return std::nullopt;
}

std::optional<uint64_t> to_u64(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  if (!PyIndex_Check(o)) {
    type_error(what, "int", o);
    return std::nullopt;
  }
  Ref n(PyNumber_Index(o));
  if (!n) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::optional<int64_t> to_i64(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  if (!PyIndex_Check(o)) {
    type_error(what, "int", o);
    return std::nullopt;
  }
  Ref n(PyNumber_Index(o));
  if (!n) return std::nullopt;
  const long long v = PyLong_AsLongLong(n.get());
  if (v == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> to_f64(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      type_error(what, "float", o);
    }
    return std::nullopt;
  }
  return v;
}

bool check_dict(PyObject* o, const char* what) {
  if (PyDict_Check(o)) return true;
  type_error(what, "dict", o);
  return false;
}

PyObject* required_key(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  PyObject* v = PyDict_GetItemWithError(dict, name.get());
  if (!v && !PyErr_Occurred()) {
    Ref msg(PyUnicode_FromFormat("missing request key '%s'", key));
    if (msg) PyErr_SetObject(PyExc_KeyError, msg.get());
  }
  return v;
}

PyObject* optional_key(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  PyObject* v = PyDict_GetItemWithError(dict, name.get());
  return v == Py_None ? nullptr : v;
}

namespace {

// Reads a required key through `convert` (one of the to_* functions above).
template <class T, class Convert>
bool read_with(PyObject* dict, const char* key, T& out, Convert convert) {
  PyObject* v = required_key(dict, key);
  if (!v) return false;
  auto converted = convert(v, key);
  if (!converted) return false;
  out = std::move(*converted);
  return true;
}

}  // namespace

bool read_required(PyObject* dict, const char* key, std::string& out) { return read_with(dict, key, out, to_str); }
bool read_required(PyObject* dict, const char* key, std::vector<std::string>& out) {
  return read_with(dict, key, out, to_str_list);
}
bool read_required(PyObject* dict, const char* key, bool& out) { return read_with(dict, key, out, to_bool); }
bool read_required(PyObject* dict, const char* key, uint64_t& out) { return read_with(dict, key, out, to_u64); }
bool read_required(PyObject* dict, const char* key, double& out) { return read_with(dict, key, out, to_f64); }

bool read_optional(PyObject* dict, const char* key, std::optional<std::string>& out) {
  PyObject* v = optional_key(dict, key);
  if (!v) return !PyErr_Occurred();
  auto s = to_str(v, key);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

PyObject* lookup_key(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  return PyDict_GetItemWithError(dict, name.get());
}

Ref str_of(std::string_view bytes) {
  return Ref(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}

}  // namespace tessera::py
