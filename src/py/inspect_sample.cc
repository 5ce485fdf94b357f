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

// Absent values become None rather than 0, so a caller can tell a missing time or bound from a
// zero value.
Ref optional_int(const std::optional<int64_t>& v) { return v ? i64_of(*v) : none_of(); }

// The || chain stops at the first failed set_item, and returning an empty Ref then drops the
// half-filled dict with the Python error still set. A record without a level gets None; otherwise
// the level's enum value indexes kLevelNames.
Ref record_dict(const InspectedRecord& r) {
  Ref d(PyDict_New());
  if (!d) return d;
  if (!set_item(d.get(), "message", str_of(r.message)) || !set_item(d.get(), "time", optional_int(r.time)) ||
      !set_item(d.get(), "tz_aware", bool_of(r.tz_aware)) ||
      !set_item(d.get(), "level",
                r.level ? Ref(PyUnicode_FromString(kLevelNames[static_cast<int>(*r.level)])) : none_of()) ||
      !set_item(d.get(), "lines", u64_of(r.lines)))
    return Ref();
  return d;
}

// Builds the shown list, then the levels dict, then the outer dict. At the first failure it
// returns an empty Ref with the Python error set, and each partly built object is released by its
// Ref.
Ref report_dict(const SampleReport& r) {
  Ref shown(PyList_New(0));
  if (!shown) return shown;
  for (const InspectedRecord& rec : r.shown)
    if (!append_item(shown.get(), record_dict(rec))) return Ref();
  Ref levels(PyDict_New());
  if (!levels) return levels;
  // Only levels seen at least once appear: counts {0, 3, 0, ...} give one key, kLevelNames[1],
  // mapped to 3. Records without a level are counted separately under no_level.
  for (size_t i = 0; i < r.levels.size(); ++i)
    if (r.levels[i] != 0 && !set_item(levels.get(), kLevelNames[i], u64_of(r.levels[i]))) return Ref();
  Ref d(PyDict_New());
  if (!d) return d;
  if (!set_item(d.get(), "shown", std::move(shown)) || !set_item(d.get(), "lines", u64_of(r.lines)) ||
      !set_item(d.get(), "records", u64_of(r.records)) || !set_item(d.get(), "unparsed", u64_of(r.unparsed)) ||
      !set_item(d.get(), "levels", std::move(levels)) || !set_item(d.get(), "no_level", u64_of(r.no_level)) ||
      !set_item(d.get(), "first", optional_int(r.first)) || !set_item(d.get(), "last", optional_int(r.last)) ||
      !set_item(d.get(), "tz_aware", bool_of(r.tz_aware)))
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
    // A str or bytearray is refused here with TypeError, before the format or keep is looked at.
    if (!PyBytes_Check(sample)) {
      raise_type_error("sample", "bytes", sample);
      return nullptr;
    }
    auto format_spec = decode_format(format);
    if (!format_spec) return nullptr;
    // A failed conversion of keep returns null with the error set by to_u64, before any bytes are
    // read.
    auto keep = to_u64(keep_obj, "keep");
    if (!keep) return nullptr;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(sample, &data, &size) < 0) return nullptr;
    // The bytes object is immutable and referenced by the call's arguments, so its
    // buffer stays valid while the lock is released.
    return run_unlocked(
        [&] { return inspect_sample(std::string_view(data, static_cast<size_t>(size)), *format_spec, *keep); },
        [](SampleReport& report) { return report_dict(report).release(); });
  });
}

PyMethodDef kInspectSampleDef = {
    "inspect_sample", as_method(inspect_sample_py),
    METH_VARARGS | METH_KEYWORDS,
    "inspect_sample(sample, format, keep)\n--\n\n"
    "Reads `sample` with the format given as a dict and reports the counts and the first `keep` records."};

}  // namespace

int add_inspect_sample(PyObject* module) { return add_function(module, &kInspectSampleDef); }

}  // namespace tessera::py
