// inspect_sample(sample, format, keep): reads an in-memory sample with a log format
// as a mining call would and reports counts and the first `keep` records.
#include "io/inspect.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/format_decode.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"

namespace tessera::py {

namespace {

// Sets d[key] = value and drops the new reference; false with an exception set.
bool put(PyObject* d, const char* key, Ref value) {
  return value && PyDict_SetItemString(d, key, value.get()) == 0;
}

Ref optional_int(const std::optional<int64_t>& v) {
  if (!v) return Ref::borrow(Py_None);
  return Ref(PyLong_FromLongLong(*v));
}

Ref bool_of(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

Ref record_dict(const InspectedRecord& r) {
  Ref d(PyDict_New());
  if (!d) return d;
  if (!put(d.get(), "message", str_of(r.message)) || !put(d.get(), "time", optional_int(r.time)) ||
      !put(d.get(), "tz_aware", bool_of(r.tz_aware)) ||
      !put(d.get(), "level", r.level ? Ref(PyUnicode_FromString(kLevelNames[static_cast<int>(*r.level)]))
                                     : Ref::borrow(Py_None)) ||
      !put(d.get(), "lines", Ref(PyLong_FromUnsignedLongLong(r.lines))))
    return Ref();
  return d;
}

Ref report_dict(const SampleReport& r) {
  Ref shown(PyList_New(0));
  if (!shown) return shown;
  for (const InspectedRecord& rec : r.shown) {
    Ref d = record_dict(rec);
    if (!d || PyList_Append(shown.get(), d.get()) < 0) return Ref();
  }
  Ref levels(PyDict_New());
  if (!levels) return levels;
  for (size_t i = 0; i < r.levels.size(); ++i)
    if (r.levels[i] != 0 && !put(levels.get(), kLevelNames[i], Ref(PyLong_FromUnsignedLongLong(r.levels[i]))))
      return Ref();
  Ref d(PyDict_New());
  if (!d) return d;
  if (!put(d.get(), "shown", std::move(shown)) ||
      !put(d.get(), "lines", Ref(PyLong_FromUnsignedLongLong(r.lines))) ||
      !put(d.get(), "records", Ref(PyLong_FromUnsignedLongLong(r.records))) ||
      !put(d.get(), "unparsed", Ref(PyLong_FromUnsignedLongLong(r.unparsed))) ||
      !put(d.get(), "levels", std::move(levels)) ||
      !put(d.get(), "no_level", Ref(PyLong_FromUnsignedLongLong(r.no_level))) ||
      !put(d.get(), "first", optional_int(r.first)) || !put(d.get(), "last", optional_int(r.last)) ||
      !put(d.get(), "tz_aware", bool_of(r.tz_aware)))
    return Ref();
  return d;
}

PyObject* inspect_sample_py(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"sample", "format", "keep", nullptr};
    PyObject *sample, *format, *keep_obj;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:inspect_sample", const_cast<char**>(kKeywords), &sample,
                                     &format, &keep_obj))
      return nullptr;
    if (!PyBytes_Check(sample)) {
      Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(sample)), "__name__"));
      if (!name) return nullptr;
      PyErr_Format(PyExc_TypeError, "sample must be bytes, not %U", name.get());
      return nullptr;
    }
    if (!check_dict(format, "format")) return nullptr;
    auto format_spec = decode_format(format);
    if (!format_spec) return nullptr;
    auto keep = to_u64(keep_obj, "keep");
    if (!keep) return nullptr;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(sample, &data, &size) < 0) return nullptr;
    // The bytes object is immutable and referenced by the call's arguments, so its
    // buffer stays valid while the lock is released.
    std::optional<Result<SampleReport>> report;
    {
      GilRelease unlocked;
      report.emplace(inspect_sample(std::string_view(data, static_cast<size_t>(size)), *format_spec, *keep));
    }
    if (!report->ok()) {
      raise_engine_error(report->error());
      return nullptr;
    }
    return report_dict(report->value()).release();
  });
}

PyMethodDef kInspectSampleDef = {
    "inspect_sample", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(inspect_sample_py)),
    METH_VARARGS | METH_KEYWORDS,
    "inspect_sample(sample, format, keep)\n--\n\n"
    "Reads `sample` with the format given as a dict and reports the counts and the first `keep` records."};

}  // namespace

int add_inspect_sample(PyObject* module) { return add_function(module, &kInspectSampleDef); }

}  // namespace tessera::py
