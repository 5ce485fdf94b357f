/*
 * Turns Python objects handed to the extension into C++ strings, file paths, booleans, integers,
 * doubles and lists, and builds Python objects back from C++ values. Every TypeError goes through
 * raise_type_error, so all decoders share one wording. The two integer readers share to_integer,
 * and the str and path list readers share to_text_list, which walks its input with for_each_item.
 * Decoders that can run Python code first take their own reference to the input, so it stays alive
 * for the call even if a container lets go of it.
 */
#include "py/convert.hpp"

namespace tessera::py {
namespace {

// NumPy's boolean scalar type is numpy.bool (numpy.bool_ before NumPy 2); it is
// recognised by module and name so that NumPy is never imported here.
bool is_numpy_bool(PyObject* o) {
  // Py_TYPE gives a PyTypeObject*, which is cast so the type can be read through the ordinary
  // attribute API like any other object.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  Ref module(PyObject_GetAttrString(type, "__module__"));
  Ref name(PyObject_GetAttrString(type, "__name__"));
  // A failed lookup or a non-str attribute counts as not a NumPy bool, and its error is cleared,
  // so to_bool goes on to set a single TypeError of its own.
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  // The module must equal "numpy" exactly. A type named bool_ from the module numpy matches, but a
  // type named bool from any other module does not.
  return PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0);
}

}  // namespace

void raise_type_error(const char* what, const char* expected, PyObject* got) {
  Ref type_name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__name__"));
  const char* name = nullptr;
  // The UTF-8 conversion can fail and return null, and then the message shows "?" in place of the
  // type name.
  if (type_name && PyUnicode_Check(type_name.get())) name = PyUnicode_AsUTF8AndSize(type_name.get(), nullptr);
  // Clears any error left by the __name__ lookup or its conversion, so the TypeError set next is
  // the only exception. name stays valid because type_name still holds the str.
  PyErr_Clear();
  // For example, to_str(5, "key") sets "key must be str, not int".
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", what, expected, name ? name : "?");
}

std::optional<std::string> to_str(PyObject* o, const char* what) {
  if (!PyUnicode_Check(o)) {
    raise_type_error(what, "str", o);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The size is passed in, so NUL characters are kept in the result. The call fails with
  // UnicodeEncodeError for a str holding lone surrogates, and that error is passed on as the one
  // exception.
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (!data) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

std::optional<std::string> to_path(PyObject* o, const char* what) {
  if (!PyUnicode_Check(o)) {
    raise_type_error(what, "str", o);
    return std::nullopt;
  }
  // bytes owns the encoded buffer, so data stays valid until it is copied into path.
  Ref bytes(PyUnicode_EncodeFSDefault(o));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::nullopt;
  std::string path(data, static_cast<size_t>(size));
  // The check runs on the encoded bytes because a NUL in the str is still a NUL byte after
  // encoding, and a NUL-terminated C path would end there.
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return std::nullopt;
  }
  return path;
}

std::optional<bool> to_bool(PyObject* o, const char* what) {
  // bool cannot be subclassed, so the two singletons are the only Python bools, and identity is
  // enough to recognise them.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // is_numpy_bool reads attributes, which can run Python code; hold keeps o alive meanwhile.
  const Ref hold = Ref::borrow(o);
  if (is_numpy_bool(o)) {
    // PyObject_IsTrue gives 1 or 0, or -1 with an exception set.
    const int v = PyObject_IsTrue(o);
    if (v < 0) return std::nullopt;
    return v == 1;
  }
  // For example, to_bool(1, "flag") sets "flag must be bool, not int".
  raise_type_error(what, "bool", o);
  return std::nullopt;
}

namespace {

// An int, or anything with __index__, read by `read` (a PyLong_As* function that
// raises OverflowError out of range).
template <class T, class Read>
std::optional<T> to_integer(PyObject* o, const char* what, Read read) {
  const Ref hold = Ref::borrow(o);
  // A float has no __index__, so 2.0 is refused here with a TypeError that names int.
  if (!PyIndex_Check(o)) {
    raise_type_error(what, "int", o);
    return std::nullopt;
  }
  // Calls __index__ where needed, so `read` only ever sees a Python int.
  Ref n(PyNumber_Index(o));
  if (!n) return std::nullopt;
  const auto v = read(n.get());
  // -1 is a valid result for to_i64, and it is the value that PyLong_AsUnsignedLongLong returns on
  // error, so the error indicator decides. For example, to_u64(-1) raises OverflowError and is
  // caught here.
  if (v == static_cast<decltype(v)>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

std::optional<uint64_t> to_u64(PyObject* o, const char* what) {
  return to_integer<uint64_t>(o, what, PyLong_AsUnsignedLongLong);
}

std::optional<int64_t> to_i64(PyObject* o, const char* what) { return to_integer<int64_t>(o, what, PyLong_AsLongLong); }

std::optional<double> to_f64(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  // Accepts any object with __float__ or __index__, so the int 3 gives 3.0.
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    // Only TypeError is rewritten into the shared wording. OverflowError from a huge int, or an
    // error raised by a user __float__, is passed on unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_type_error(what, "float", o);
    }
    return std::nullopt;
  }
  return v;
}

bool check_dict(PyObject* o, const char* what) {
  if (PyDict_Check(o)) return true;
  raise_type_error(what, "dict", o);
  return false;
}

namespace {

// A sequence of str, each item converted by `convert` (which raises on a bad item).
template <class Convert>
std::optional<std::vector<std::string>> to_text_list(PyObject* o, const char* what, Convert convert) {
  const Ref hold = Ref::borrow(o);
  std::vector<std::string> out;
  const bool ok = for_each_item(o, what, "a sequence of str", [&](PyObject* item) {
    // Checked here as well as in convert, so that the TypeError names "a sequence of str" instead
    // of just "str".
    if (!PyUnicode_Check(item)) {
      raise_type_error(what, "a sequence of str", item);
      return false;
    }
    auto s = convert(item, what);
    if (s) out.push_back(std::move(*s));
    // Returning false stops for_each_item at the first bad item, with convert's exception set; out
    // is then dropped.
    return s.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> to_path_list(PyObject* o, const char* what) {
  return to_text_list(o, what, to_path);
}

std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* what) {
  return to_text_list(o, what, to_str);
}

std::optional<std::vector<uint64_t>> to_u64_list(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  std::vector<uint64_t> out;
  const bool ok = for_each_item(o, what, "a sequence of int", [&](PyObject* item) {
    // A bad item is reported by to_u64 with "int" as the expected type. For example, ids=[1, "a"]
    // gives "ids must be int, not str".
    auto v = to_u64(item, what);
    if (v) out.push_back(*v);
    return v.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<StrViews> to_str_views(PyObject* o, const char* what) {
  const Ref hold = Ref::borrow(o);
  StrViews out;
  const bool ok = for_each_item(o, what, "a sequence of str", [&](PyObject* item) {
    if (!PyUnicode_Check(item)) {
      raise_type_error(what, "a sequence of str", item);
      return false;
    }
    Py_ssize_t size = 0;
    // data points into the UTF-8 buffer cached inside the str, so nothing is copied.
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (!data) return false;
    out.views.emplace_back(data, static_cast<size_t>(size));
    // Keeping each str alive is what keeps its view valid after the caller's sequence drops the
    // item.
    out.keep.push_back(Ref::borrow(item));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

PyObject* required_key(PyObject* dict, const char* key) {
  PyObject* v = lookup_key(dict, key);
  // A null with an error already set means the lookup itself failed. That error is kept, and
  // KeyError is set only when the key is simply absent.
  if (!v && !PyErr_Occurred()) {
    Ref msg(PyUnicode_FromFormat("missing request key '%s'", key));
    // If the message cannot be built, its own error stands as the exception.
    if (msg) PyErr_SetObject(PyExc_KeyError, msg.get());
  }
  return v;
}

PyObject* optional_key(PyObject* dict, const char* key) {
  PyObject* v = lookup_key(dict, key);
  // A None value and a failed lookup both give null. Callers tell them apart with PyErr_Occurred,
  // as read_optional does.
  return v == Py_None ? nullptr : v;
}

PyObject* lookup_key(PyObject* dict, const char* key) {
  Ref name(PyUnicode_FromString(key));
  if (!name) return nullptr;
  // The value is borrowed from the dict and the temporary key is dropped on return. A caller that
  // runs Python code must take its own reference first, as decode_into does.
  return PyDict_GetItemWithError(dict, name.get());
}

Ref str_of(std::string_view bytes) {
  // The length is passed explicitly, so the view needs no terminator and any NUL bytes are kept.
  return Ref(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
}
Ref u64_of(uint64_t v) { return Ref(PyLong_FromUnsignedLongLong(v)); }
Ref i64_of(int64_t v) { return Ref(PyLong_FromLongLong(v)); }
Ref f64_of(double v) { return Ref(PyFloat_FromDouble(v)); }
// borrow adds a reference to the shared singleton, so callers get a new reference just as the
// other encoders give them.
Ref bool_of(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none_of() { return Ref::borrow(Py_None); }

bool set_item(PyObject* dict, const char* key, Ref value) {
  // value is taken by value, so its reference is dropped on return whether or not the store
  // succeeds; the dict takes a reference of its own.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}
// PyList_Append also takes its own reference, so the Ref passed in is dropped on return either
// way.
bool append_item(PyObject* list, Ref value) { return value && PyList_Append(list, value.get()) == 0; }

}  // namespace tessera::py
