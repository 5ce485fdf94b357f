// The boundary's conversions between Python values and plain C++ values, used by
// every decoder and encoder of src/py: one TypeError wording, one loop over
// sequences, one way to read required and optional dict keys, one dict setter.
//
// Decoders return their value, or an empty optional (false) with exactly one Python
// exception set. `what` names the argument or key in TypeError messages, which read
// "{what} must be {expected}, not {type name}".
//
// Sequences: any object that passes Python's sequence check, read by iteration,
// except a str, which is never taken as a sequence of characters. bytes and
// bytearray are sequences like any other: of ints, so they fail on their first item
// where str items are expected.
//
// All of these need the interpreter lock; none keeps a reference to its input after
// it returns. Each holds one while it runs: a conversion may run Python code
// (__index__, __float__, __iter__) that drops the container's reference to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/ref.hpp"

namespace tessera::py {

// Sets TypeError "{what} must be {expected}, not {type name of got}".
void raise_type_error(const char* what, const char* expected, PyObject* got);

// str and subclasses, as UTF-8 bytes.
std::optional<std::string> to_str(PyObject* o, const char* what);
// A str file name as Python encodes it for the operating system (os.fsencode: the
// file system encoding with surrogateescape), so that every file Python can open
// can be named. A name holding a NUL is refused as open() refuses it: ValueError
// "embedded null byte".
std::optional<std::string> to_path(PyObject* o, const char* what);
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

// Calls `item(PyObject* borrowed)` for every item of the sequence `seq`, in order,
// and stops at the first false. A str or a non-sequence is refused with
// "{what} must be {expected}, not ...". False with the Python exception set.
template <class F>
bool for_each_item(PyObject* seq, const char* what, const char* expected, F&& item) {
  if (PyUnicode_Check(seq) || !PySequence_Check(seq)) {
    raise_type_error(what, expected, seq);
    return false;
  }
  Ref it(PyObject_GetIter(seq));  // the iterator holds the sequence
  if (!it) return false;
  while (Ref next{PyIter_Next(it.get())}) {
    if (!item(next.get())) return false;
  }
  return !PyErr_Occurred();
}

// A sequence whose items are all str; a non-str item is refused like the sequence.
std::optional<std::vector<std::string>> to_str_list(PyObject* o, const char* what);
// to_str_list with each item converted by to_path.
std::optional<std::vector<std::string>> to_path_list(PyObject* o, const char* what);
// A sequence of ints that fit an unsigned 64-bit count.
std::optional<std::vector<uint64_t>> to_u64_list(PyObject* o, const char* what);

// A sequence of str read in place: the views point into the UTF-8 form of each str,
// which lives as long as the str; `keep` holds every str. The views may be read
// without the interpreter lock; the object itself must be dropped with it held.
struct StrViews {
  std::vector<Ref> keep;
  std::vector<std::string_view> views;
};
std::optional<StrViews> to_str_views(PyObject* o, const char* what);

// The conversion of each value type that the key readers below know.
template <class T>
struct Converter;
template <>
struct Converter<std::string> {
  static std::optional<std::string> convert(PyObject* o, const char* what) { return to_str(o, what); }
};
template <>
struct Converter<std::vector<std::string>> {
  static std::optional<std::vector<std::string>> convert(PyObject* o, const char* what) {
    return to_str_list(o, what);
  }
};
template <>
struct Converter<bool> {
  static std::optional<bool> convert(PyObject* o, const char* what) { return to_bool(o, what); }
};
template <>
struct Converter<int64_t> {
  static std::optional<int64_t> convert(PyObject* o, const char* what) { return to_i64(o, what); }
};
template <>
struct Converter<uint64_t> {
  static std::optional<uint64_t> convert(PyObject* o, const char* what) { return to_u64(o, what); }
};
template <>
struct Converter<double> {
  static std::optional<double> convert(PyObject* o, const char* what) { return to_f64(o, what); }
};

// Looking up request keys. Both return a borrowed reference, or null: with the
// lookup's Python error set when it failed (check PyErr_Occurred()).
//
// Required: KeyError("missing request key '{}'") when absent.
PyObject* required_key(PyObject* dict, const char* key);
// Optional: null with no exception when absent or None.
PyObject* optional_key(PyObject* dict, const char* key);
// Plain lookup: the value (None included), or null when absent (no exception).
PyObject* lookup_key(PyObject* dict, const char* key);

namespace detail {

// Runs `decode` on `value` (held for the call) and moves its result into `out`.
// `decode` takes (PyObject*, const char* what) or (PyObject*) and returns an
// optional, or is absent: then Converter<T> converts.
template <class T, class Decode>
bool decode_into(PyObject* value, const char* key, T& out, Decode&& decode) {
  const Ref hold = Ref::borrow(value);
  auto decoded = [&] {
    if constexpr (std::is_invocable_v<Decode&, PyObject*, const char*>) {
      return decode(value, key);
    } else {
      return decode(value);
    }
  }();
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

template <class T>
struct Convert {
  auto operator()(PyObject* o, const char* what) const { return Converter<T>::convert(o, what); }
};

}  // namespace detail

// Key readers: one key of a dict decoded into `out`; false with exactly one Python
// exception set on failure. A required key that is absent raises KeyError("missing
// request key '{}'"). An optional key that is absent or None leaves `out` as it is
// (a std::optional stays empty). Without `decode`, Converter<T> converts.
template <class T, class Decode = detail::Convert<T>>
bool read_required(PyObject* dict, const char* key, T& out, Decode&& decode = {}) {
  PyObject* v = required_key(dict, key);
  return v && detail::decode_into(v, key, out, decode);
}
template <class T, class Decode = detail::Convert<T>>
bool read_optional(PyObject* dict, const char* key, T& out, Decode&& decode = {}) {
  PyObject* v = optional_key(dict, key);
  if (!v) return !PyErr_Occurred();
  return detail::decode_into(v, key, out, decode);
}
template <class T, class Decode = detail::Convert<T>>
bool read_optional(PyObject* dict, const char* key, std::optional<T>& out, Decode&& decode = {}) {
  PyObject* v = optional_key(dict, key);
  if (!v) return !PyErr_Occurred();
  return detail::decode_into(v, key, out, decode);
}

// Encoding. Each returns a new reference, or a null Ref with the Python error set.
Ref str_of(std::string_view bytes);  // UTF-8 with U+FFFD for invalid sequences
Ref u64_of(uint64_t v);
Ref i64_of(int64_t v);
Ref f64_of(double v);
Ref bool_of(bool v);
Ref none_of();

// dict[key] = value and list.append(value); false with the Python error set, also
// when `value` is null (its own failure is then the error).
bool set_item(PyObject* dict, const char* key, Ref value);
bool append_item(PyObject* list, Ref value);

// The cast of a METH_VARARGS | METH_KEYWORDS or METH_NOARGS function to the
// PyCFunction slot of a method table.
template <class F>
PyCFunction as_method(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace tessera::py
