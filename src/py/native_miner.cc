// NativeMiner: the Python type of the incremental miner (engine/incremental.hpp).
// It only converts, locks and raises: every method converts its arguments with the
// interpreter lock held, then releases the lock, takes the object's mutex and calls
// the engine. A call that ends abnormally while holding the mutex poisons the
// object: later calls fail without touching it.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/incremental.hpp"
#include "engine/state.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/format_decode.hpp"
#include "py/gil.hpp"
#include "py/masks_decode.hpp"
#include "py/module.hpp"
#include "py/request.hpp"
#include "py/result.hpp"

namespace tessera::py {
namespace {

// The members are pointers because instance memory comes from tp_alloc, on which no C++
// constructor runs. nm_new creates all three objects and sets poisoned before the instance is
// returned, and nm_dealloc deletes them.
struct NativeMinerObject {
  PyObject_HEAD
  std::mutex* mu;
  IncrementalMiner* miner;  // guarded by mu
  StateRequest* header;     // constant after construction: the request's `state`, for save_state
  bool poisoned;            // guarded by mu
};

NativeMinerObject* self_of(PyObject* o) { return reinterpret_cast<NativeMinerObject*>(o); }

// Runs `work(IncrementalMiner&)` without the interpreter lock and under the object's
// mutex, then returns `convert(value)`. A poisoned object fails with
// CoreConfigError; a C++ exception escaping `work` poisons it and goes on to the
// entry point's guard.
template <class Work, class Convert>
PyObject* with_miner(PyObject* o, Work&& work, Convert&& convert) {
  // The mutex is taken only after the interpreter lock is released, inside `locked`, so a thread
  // waiting for it does not hold the interpreter lock. The poisoned check and the rethrow both
  // happen under the mutex. Unwinding releases the mutex first and retakes the interpreter lock
  // second, before guarded sees the exception. convert then runs with the interpreter lock held,
  // on the value work returned.
  NativeMinerObject* self = self_of(o);
  using T = std::invoke_result_t<Work&, IncrementalMiner&>;
  auto locked = [&]() -> Result<T> {
    std::lock_guard<std::mutex> lock(*self->mu);
    if (self->poisoned) return EngineError::message("the miner was left in an unusable state");
    try {
      return work(*self->miner);
    } catch (...) {
      self->poisoned = true;
      throw;
    }
  };
  return run_unlocked(locked, convert);
}

PyObject* count_of(uint64_t n) { return PyLong_FromUnsignedLongLong(n); }

// The one argument of a method that takes a sequence of str.
std::optional<StrViews> texts_argument(PyObject* args, PyObject* kwargs, const char* format, const char* name) {
  // kwlist is built per call from `name`, so the same helper serves add_many and add_lines. The
  // returned views point into the str objects, which the call's arguments keep alive.
  const char* kwlist[] = {name, nullptr};
  PyObject* arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &arg)) return std::nullopt;
  return to_str_views(arg, name);
}

PyObject* nm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"request", nullptr};
    PyObject* request = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NativeMiner", const_cast<char**>(kwlist), &request))
      return nullptr;
    if (!check_dict(request, "request")) return nullptr;
    // header is a unique_ptr until the instance exists, so every failure before then frees it.
    auto header = std::make_unique<StateRequest>();
    LogFormatSpec format;
    std::vector<MaskRule> masks;
    MiningSettings mining;
    OnFull on_full = OnFull::Pool;
    // The four keys are read in the order state, format, masks, mining, and decoding stops at the
    // first missing or bad one. on_full starts as Pool and is handed to decode_mining to fill in.
    if (!read_required(request, "state", *header, decode_state) ||
        !read_required(request, "format", format, decode_format) ||
        !read_required(request, "masks", masks, decode_masks) ||
        !read_required(request, "mining", mining, [&](PyObject* v) { return decode_mining(v, on_full); }))
      return nullptr;

    // Loading the state and building the miner both run without the interpreter lock; a load
    // failure returns its error before any miner is built.
    auto build = [&]() -> Result<std::unique_ptr<IncrementalMiner>> {
      TESSERA_TRY_ASSIGN(std::optional<MinerSnapshot> loaded, load_state(*header));
      return IncrementalMiner::build(format, masks, mining, on_full, std::move(loaded));
    };
    // If alloc fails, miner and header stay in their unique_ptrs and are freed on return.
    // Otherwise ownership moves into the instance, whose fields are all set before it is handed to
    // Python.
    return run_unlocked(build, [&](std::unique_ptr<IncrementalMiner>& miner) -> PyObject* {
      auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
      Ref obj(alloc(type, 0));
      if (!obj) return nullptr;
      NativeMinerObject* self = self_of(obj.get());
      self->mu = new std::mutex;
      self->miner = miner.release();
      self->header = header.release();
      self->poisoned = false;
      return obj.release();
    });
  });
}

// No mutex is taken, since deallocation runs only once no reference remains. The type reference is
// dropped last, because instances of a PyType_FromSpec type hold one.
void nm_dealloc(PyObject* o) {
  NativeMinerObject* self = self_of(o);
  delete self->miner;
  delete self->header;
  delete self->mu;
  PyTypeObject* type = Py_TYPE(o);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(o);
  Py_DECREF(type);
}

PyObject* nm_add_many(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto records = texts_argument(args, kwargs, "O:add_many", "records");
    if (!records) return nullptr;
    // count_of converts the engine's count into a Python int.
    return with_miner(o, [&](IncrementalMiner& m) { return m.add_records(records->views); }, count_of);
  });
}

PyObject* nm_add_lines(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto lines = texts_argument(args, kwargs, "O:add_lines", "lines");
    if (!lines) return nullptr;
    return with_miner(o, [&](IncrementalMiner& m) { return m.add_lines(lines->views); }, count_of);
  });
}

PyObject* nm_flush(PyObject* o, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return with_miner(o, [](IncrementalMiner& m) { return m.flush(); }, count_of);
  });
}

// (hits, indexes) of match_many: hits as (id, text) tuples, indexes as int or None.
PyObject* encode_match(const BatchMatch& batch) {
  // On any early return the partial lists are released through their Refs. PyTuple_Pack adds its
  // own references, so the Refs for id, text, hits and indexes still drop theirs.
  Ref hits(PyList_New(0));
  if (!hits) return nullptr;
  for (const BatchMatch::Hit& hit : batch.hits) {
    Ref id = str_of(hit.id), text = str_of(hit.text);
    if (!id || !text || !append_item(hits.get(), Ref(PyTuple_Pack(2, id.get(), text.get())))) return nullptr;
  }
  Ref indexes(PyList_New(0));
  if (!indexes) return nullptr;
  for (const std::optional<size_t>& i : batch.indexes)
    if (!append_item(indexes.get(), i ? u64_of(*i) : none_of())) return nullptr;
  return PyTuple_Pack(2, hits.get(), indexes.get());
}

PyObject* nm_match_many(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"records", "exact", nullptr};
    PyObject* arg = nullptr;
    PyObject* exact_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:match_many", const_cast<char**>(kwlist), &arg,
                                     &exact_arg))
      return nullptr;
    auto records = to_str_views(arg, "records");
    if (!records) return nullptr;
    bool exact = false;
    // An omitted exact and an explicit None both mean false; any other value must convert with
    // to_bool.
    if (exact_arg != Py_None) {
      auto b = to_bool(exact_arg, "exact");
      if (!b) return nullptr;
      exact = *b;
    }
    return with_miner(
        o, [&](IncrementalMiner& m) { return m.match_records(records->views, exact); }, encode_match);
  });
}

PyObject* nm_new_templates(PyObject* o, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // The encoder runs after the mutex is released, on the vector new_templates returned, so it
    // builds the list without touching the miner.
    auto encode = [](const std::vector<std::string>& texts) -> PyObject* {
      Ref list(PyList_New(0));
      if (!list) return nullptr;
      for (const std::string& t : texts)
        if (!append_item(list.get(), str_of(t))) return nullptr;
      return list.release();
    };
    return with_miner(o, [](IncrementalMiner& m) { return m.new_templates(); }, encode);
  });
}

PyObject* nm_result(PyObject* o, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return with_miner(
        o, [](IncrementalMiner& m) { return m.result(); },
        [](const EngineResult& result) { return encode_result(result).release(); });
  });
}

PyObject* nm_save_state(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"path", "state_format", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* format_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:save_state", const_cast<char**>(kwlist), &path_arg,
                                     &format_arg))
      return nullptr;
    auto path = to_path(path_arg, "path");
    if (!path) return nullptr;
    // An omitted or None state_format is passed on as null to decode_state_format; a null result
    // means it raised.
    const std::optional<StateFormat> format = decode_state_format(format_arg == Py_None ? nullptr : format_arg);
    if (!format) return nullptr;
    NativeMinerObject* self = self_of(o);
    auto save = [&]() -> Status {
      // probe_save runs before the mutex is taken, so a path that fails it returns without a
      // snapshot and without touching the poisoned flag.
      TESSERA_TRY(probe_save(*path));
      // The snapshot is taken under the mutex; the file is written after it is released.
      MinerSnapshot snapshot;
      {
        std::lock_guard<std::mutex> lock(*self->mu);
        if (self->poisoned) return EngineError::message("the miner was left in an unusable state");
        try {
          // A throw while taking the snapshot poisons the object just as with_miner does, then
          // goes on to guarded.
          snapshot = take_snapshot(self->miner->settled());
        } catch (...) {
          self->poisoned = true;
          throw;
        }
      }
      // header is constant after construction, so it is read here without the mutex.
      return write_state_file(*path, snapshot, header_of(*self->header), *format);
    };
    // save returns a Status, so run_unlocked calls the converter with no argument, and it returns
    // None.
    return run_unlocked(save, []() -> PyObject* { Py_RETURN_NONE; });
  });
}

// The METH_NOARGS entries receive null as their second argument; the others parse positional and
// keyword arguments through PyArg_ParseTupleAndKeywords.
PyMethodDef kMethods[] = {
    {"add_many", as_method(nm_add_many), METH_VARARGS | METH_KEYWORDS,
     "add_many($self, records)\n--\n\n"
     "Mines complete records, one string per record; returns how many were mined."},
    {"add_lines", as_method(nm_add_lines), METH_VARARGS | METH_KEYWORDS,
     "add_lines($self, lines)\n--\n\n"
     "Mines physical lines, joining continuation lines to the record before them; returns how many "
     "records were\ncompleted."},
    {"flush", as_method(nm_flush), METH_NOARGS,
     "flush($self)\n--\n\n"
     "Mines the record that is still open; returns how many records were mined (0 or 1)."},
    {"match_many", as_method(nm_match_many), METH_VARARGS | METH_KEYWORDS,
     "match_many($self, records, exact=False)\n--\n\n"
     "Assigns complete records to the templates of the miner without learning (`exact`: every constant "
     "token of the\ntemplate must equal the token of the record); returns the distinct templates that were "
     "hit as `(id, text)`\npairs and, for every record, the index of its template or `None`."},
    {"new_templates", as_method(nm_new_templates), METH_NOARGS,
     "new_templates($self)\n--\n\n"
     "Texts of the templates created since the previous call, in creation order."},
    {"result", as_method(nm_result), METH_NOARGS,
     "result($self)\n--\n\n"
     "Returns the templates and the counters of the records mined so far, in the layout of `mine`."},
    {"save_state", as_method(nm_save_state), METH_VARARGS | METH_KEYWORDS,
     "save_state($self, path, state_format=None)\n--\n\n"
     "Writes the miner as a state file; `state_format` is `json` (the default) or `binary`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(nm_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(nm_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("NativeMiner(request)\n--\n\n"
                                  "A miner that takes records in batches and keeps its templates between calls.")},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE means NativeMiner cannot be subclassed, so tp_new
// and tp_dealloc only ever see this type.
PyType_Spec kSpec = {
    "tessera._core.NativeMiner",
    sizeof(NativeMinerObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

// PyModule_AddObjectRef adds its own reference, so the Ref drops the one PyType_FromSpec returned.
int add_native_miner(PyObject* module) {
  Ref type(PyType_FromSpec(&kSpec));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "NativeMiner", type.get());
}

}  // namespace tessera::py
