// NativeMiner: the incremental form of `mine`. The Python side feeds records or raw
// lines in batches; the object keeps one single-run miner, its counters and the
// open record of add_lines between calls.
//
// Every method converts its arguments with the interpreter lock held, then releases
// the lock, takes the object's mutex and works. A call that ends abnormally while
// holding the mutex poisons the object: later calls fail without touching it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/freeze.hpp"
#include "core/utf8.hpp"
#include "core/miner/matching.hpp"
#include "engine/config.hpp"
#include "engine/lib.hpp"
#include "engine/sequential.hpp"
#include "io/assembly.hpp"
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

constexpr size_t kMaxBatchRecord = size_t{1} << 20;  // add_many / match_many cut
constexpr size_t kMaxBatchLine = size_t{16} << 20;   // add_lines cut

struct Counters {
  uint64_t lines = 0;  // add_many's; add_lines' are counted by the assembler
  uint64_t records = 0;
  uint64_t unparsed = 0;  // add_many's; likewise
  uint64_t bytes = 0;
  bool tz_aware = false;
};

// Everything behind the mutex.
struct State {
  State(CompiledConfig c, StateRequest h)
      : config(std::move(c)),
        miner(config.params, 1),
        step(config, miner),
        assembler(config.format),
        header(std::move(h)),
        started(monotonic_seconds()) {}

  CompiledConfig config;
  Miner miner;
  MiningStep step;
  RecordAssembler assembler;
  ParseScratch scratch;
  Counters counters;
  StateRequest header;
  double started;
  std::string masked;
  TokenizedText tokens;
};

// Counts and mines the records that the assembler (or add_many) completes.
class BatchSink final : public RecordSink {
 public:
  explicit BatchSink(State& s) : s_(s) {}
  void record(const ParsedRecord& r) override {
    ++s_.counters.records;
    s_.counters.tz_aware = s_.counters.tz_aware || r.tz_aware;
    s_.step.mine(r, 0);
    ++mined;
  }
  uint64_t mined = 0;

 private:
  State& s_;
};

struct NativeMinerObject {
  PyObject_HEAD
  std::mutex* mu;
  State* state;  // guarded by mu
  bool poisoned;  // guarded by mu
};

NativeMinerObject* self_of(PyObject* o) { return reinterpret_cast<NativeMinerObject*>(o); }

// Runs `work(State&)` without the interpreter lock and under the object's mutex.
// Returns false with the Python exception set when the object is poisoned or the
// work escaped with a C++ exception (which poisons it).
template <class F>
bool locked(PyObject* o, F&& work) {
  NativeMinerObject* self = self_of(o);
  bool poisoned = false;
  std::exception_ptr escaped;
  {
    GilRelease released;
    std::lock_guard<std::mutex> lock(*self->mu);
    if (self->poisoned) {
      poisoned = true;
    } else {
      try {
        work(*self->state);
      } catch (...) {
        self->poisoned = true;
        escaped = std::current_exception();
      }
    }
  }
  if (poisoned) {
    raise_engine_error(EngineError::message("the miner was left in an unusable state"));
    return false;
  }
  if (escaped) std::rethrow_exception(escaped);  // the entry point's guard converts it
  return true;
}

// A complete record handed in whole: its first line ends at the first line feed
// when the format is multi-line, otherwise the whole text is the first line.
RecordText complete_record(const State& s, std::string_view text) {
  const size_t first = s.config.format.multiline() ? std::min(text.size(), text.find('\n')) : text.size();
  return RecordText{text, first};
}

// Parses and mines one complete record of add_many; returns whether it was mined.
bool mine_complete(State& s, std::string_view text) {
  ParsedRecord parsed;
  if (!parse_record(s.config.format, complete_record(s, text), s.scratch, parsed)) {
    ++s.counters.unparsed;
    return false;
  }
  BatchSink sink(s);
  sink.record(parsed);
  return true;
}

std::string_view cut(const std::string& s, size_t max) { return std::string_view(s).substr(0, max); }

PyObject* nm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"request", nullptr};
    PyObject* request = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NativeMiner", const_cast<char**>(kwlist), &request))
      return nullptr;
    if (!check_dict(request, "request")) return nullptr;
    PyObject* v = required_key(request, "state");
    if (!v) return nullptr;
    auto state = decode_state(v);
    if (!state) return nullptr;
    if (!(v = required_key(request, "format")) || !check_dict(v, "format")) return nullptr;
    auto format = decode_format(v);
    if (!format) return nullptr;
    if (!(v = required_key(request, "masks"))) return nullptr;
    auto masks = decode_masks(v);
    if (!masks) return nullptr;
    if (!(v = required_key(request, "mining"))) return nullptr;
    OnFull on_full = OnFull::Pool;
    auto mining = decode_mining(v, on_full);
    if (!mining) return nullptr;

    std::unique_ptr<State> built;
    std::optional<EngineError> error;
    {
      GilRelease released;
      if (state->load) {
        error = EngineError::message("loading and saving state files is not available in this build yet");
      } else {
        Result<CompiledConfig> config = compile_config(*format, *masks, *mining, on_full);
        if (!config.ok()) {
          error = std::move(config).error();
        } else {
          built = std::make_unique<State>(std::move(*config), std::move(*state));
        }
      }
    }
    if (error) {
      raise_engine_error(*error);
      return nullptr;
    }
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref obj(alloc(type, 0));
    if (!obj) return nullptr;
    NativeMinerObject* self = self_of(obj.get());
    self->mu = new std::mutex;
    self->state = built.release();
    self->poisoned = false;
    return obj.release();
  });
}

void nm_dealloc(PyObject* o) {
  NativeMinerObject* self = self_of(o);
  delete self->state;
  delete self->mu;
  PyTypeObject* type = Py_TYPE(o);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(o);
  Py_DECREF(type);
}

PyObject* nm_add_many(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"records", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_many", const_cast<char**>(kwlist), &arg))
      return nullptr;
    auto records = to_str_list(arg, "records");
    if (!records) return nullptr;
    uint64_t mined = 0;
    if (!locked(o, [&](State& s) {
          for (const std::string& r : *records) {
            const std::string_view kept = cut(r, kMaxBatchRecord);
            s.counters.lines += static_cast<uint64_t>(std::count(kept.begin(), kept.end(), '\n')) + 1;
            s.counters.bytes += kept.size();
            if (is_blank(kept)) continue;
            mined += mine_complete(s, kept);
          }
        }))
      return nullptr;
    return PyLong_FromUnsignedLongLong(mined);
  });
}

PyObject* nm_add_lines(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"lines", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:add_lines", const_cast<char**>(kwlist), &arg))
      return nullptr;
    auto lines = to_str_list(arg, "lines");
    if (!lines) return nullptr;
    uint64_t mined = 0;
    if (!locked(o, [&](State& s) {
          BatchSink sink(s);
          for (const std::string& l : *lines) {
            s.counters.bytes += l.size();
            std::string_view line(l);
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            s.assembler.push(line.substr(0, kMaxBatchLine), sink);
          }
          mined = sink.mined;
        }))
      return nullptr;
    return PyLong_FromUnsignedLongLong(mined);
  });
}

PyObject* nm_flush(PyObject* o, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    uint64_t mined = 0;
    if (!locked(o, [&](State& s) {
          BatchSink sink(s);
          s.assembler.finish(sink);
          mined = sink.mined;
        }))
      return nullptr;
    return PyLong_FromUnsignedLongLong(mined);
  });
}

PyObject* nm_match_many(PyObject* o, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"records", "exact", nullptr};
    PyObject* arg = nullptr;
    PyObject* exact_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:match_many", const_cast<char**>(kwlist), &arg,
                                     &exact_arg))
      return nullptr;
    auto records = to_str_list(arg, "records");
    if (!records) return nullptr;
    bool exact = false;
    if (exact_arg != Py_None) {
      auto b = to_bool(exact_arg, "exact");
      if (!b) return nullptr;
      exact = *b;
    }
    // Per record: the position of its template among the hits, or -1.
    std::vector<int64_t> indexes(records->size(), -1);
    std::vector<std::pair<std::string, std::string>> hits;  // (id, text)
    if (!locked(o, [&](State& s) {
          absl::flat_hash_map<TemplateId, size_t> seen;  // template -> hit position
          for (size_t i = 0; i < records->size(); ++i) {
            const std::string_view text = cut((*records)[i], kMaxBatchRecord);
            if (is_blank(text)) continue;
            ParsedRecord parsed;
            if (!parse_record(s.config.format, complete_record(s, text), s.scratch, parsed)) continue;
            s.config.masker.mask(parsed.message, s.masked);
            s.config.tokenizer.tokenize(s.masked, s.tokens);
            const MatchOutcome m = match(s.miner, s.tokens, exact);
            if (!m.matched) continue;
            const auto [it, added] = seen.try_emplace(m.id, hits.size());
            if (added) {
              const std::string text_of = utf8_lossy(s.miner.templates()[m.id].tokens.joined());
              hits.emplace_back(template_id(text_of), text_of);
            }
            indexes[i] = static_cast<int64_t>(it->second);
          }
        }))
      return nullptr;
    Ref hit_list(PyList_New(0));
    if (!hit_list) return nullptr;
    for (const auto& [id, text] : hits) {
      Ref a = str_of(id), b = str_of(text);
      if (!a || !b) return nullptr;
      Ref pair(PyTuple_Pack(2, a.get(), b.get()));
      if (!pair || PyList_Append(hit_list.get(), pair.get()) < 0) return nullptr;
    }
    Ref index_list(PyList_New(0));
    if (!index_list) return nullptr;
    for (int64_t i : indexes) {
      Ref v = i < 0 ? Ref::borrow(Py_None) : Ref(PyLong_FromLongLong(i));
      if (!v || PyList_Append(index_list.get(), v.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(2, hit_list.get(), index_list.get());
  });
}

PyObject* nm_new_templates(PyObject* o, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<std::string> texts;
    if (!locked(o, [&](State& s) {
          // The miner's watermark follows evictions: templates already reported keep
          // counting as reported after the table is compacted, so a template created
          // right after an eviction is still returned.
          for (TemplateId id : s.miner.new_templates())
            texts.push_back(utf8_lossy(s.miner.templates()[id].tokens.joined()));
        }))
      return nullptr;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const std::string& t : texts) {
      Ref v = str_of(t);
      if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* nm_result(PyObject* o, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    EngineResult result;
    if (!locked(o, [&](State& s) {
          std::vector<FrozenTemplate> frozen = freeze_miner(s.miner);
          // Templates known only from a loaded state have no record in this run.
          for (FrozenTemplate& t : frozen)
            if (t.runs[0].count != 0) result.templates.push_back(std::move(t));
          RunSummary run;
          run.files = 1;
          run.lines = s.counters.lines + s.assembler.counters().lines;
          run.records = s.counters.records;
          run.unparsed = s.counters.unparsed + s.assembler.counters().unparsed;
          run.bytes = s.counters.bytes;
          run.tz_aware = s.counters.tz_aware;
          run.overflowed = s.miner.overflowed()[0];
          run.evicted = s.miner.evicted()[0];
          result.runs.push_back(run);
          result.info.strategy = "sequential";
          result.info.threads = 1;
          result.info.chunks = 0;
          result.info.wall_total_s = monotonic_seconds() - s.started;
        }))
      return nullptr;
    return encode_result(result).release();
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
    auto path = to_str(path_arg, "path");
    if (!path) return nullptr;
    if (!decode_state_format(format_arg == Py_None ? nullptr : format_arg)) return nullptr;
    raise_engine_error(
        EngineError::message("loading and saving state files is not available in this build yet"));
    return nullptr;
  });
}

#define TESSERA_METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef kMethods[] = {
    {"add_many", TESSERA_METHOD(nm_add_many), METH_VARARGS | METH_KEYWORDS,
     "add_many($self, records)\n--\n\n"
     "Mines complete records, one string per record; returns how many were mined."},
    {"add_lines", TESSERA_METHOD(nm_add_lines), METH_VARARGS | METH_KEYWORDS,
     "add_lines($self, lines)\n--\n\n"
     "Mines physical lines, joining continuation lines to the record before them; returns how many "
     "records were\ncompleted."},
    {"flush", TESSERA_METHOD(nm_flush), METH_NOARGS,
     "flush($self)\n--\n\n"
     "Mines the record that is still open; returns how many records were mined (0 or 1)."},
    {"match_many", TESSERA_METHOD(nm_match_many), METH_VARARGS | METH_KEYWORDS,
     "match_many($self, records, exact=False)\n--\n\n"
     "Assigns complete records to the templates of the miner without learning (`exact`: every constant "
     "token of the\ntemplate must equal the token of the record); returns the distinct templates that were "
     "hit as `(id, text)`\npairs and, for every record, the index of its template or `None`."},
    {"new_templates", TESSERA_METHOD(nm_new_templates), METH_NOARGS,
     "new_templates($self)\n--\n\n"
     "Texts of the templates created since the previous call, in creation order."},
    {"result", TESSERA_METHOD(nm_result), METH_NOARGS,
     "result($self)\n--\n\n"
     "Returns the templates and the counters of the records mined so far, in the layout of `mine`."},
    {"save_state", TESSERA_METHOD(nm_save_state), METH_VARARGS | METH_KEYWORDS,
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

PyType_Spec kSpec = {
    "tessera._core.NativeMiner",
    sizeof(NativeMinerObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

int add_native_miner(PyObject* module) {
  Ref type(PyType_FromSpec(&kSpec));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "NativeMiner", type.get());
}

}  // namespace tessera::py
