// The module function `assign`: the template of every record of the runs of a
// request against its saved state, handed to a Python callable batch by batch, in
// input order (engine/assign.hpp). The engine runs without the interpreter lock; each
// batch is built into bytes columns and handed over with the lock taken, so a batch
// costs a few Python objects whatever its row count.
#include <string>

#include "engine/assign.hpp"
#include "engine/state.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"
#include "py/progress.hpp"
#include "py/request.hpp"

namespace tessera::py {
namespace {

// The column's elements as raw native-order bytes, size times element width; the Ref is empty when
// the bytes object cannot be made.
template <class T>
Ref bytes_of(const std::vector<T>& column) {
  return Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(column.data()),
                                       static_cast<Py_ssize_t>(column.size() * sizeof(T))));
}

// Arrow's validity bitmap of a column: bit i (least significant first) set when `valid`
// says row i has a value. The reader builds its arrays on these bytes as they are.
template <class T, class Valid>
Ref bits_of(const std::vector<T>& column, Valid valid) {
  // One bit per row, rounded up to whole bytes. With 10 rows there are 2 bytes, and row 9 sets bit
  // 1 of the second byte.
  std::string bits((column.size() + 7) / 8, '\0');
  for (size_t i = 0; i < column.size(); ++i)
    if (valid(column[i])) bits[i / 8] = static_cast<char>(bits[i / 8] | (1 << (i % 8)));
  return Ref(PyBytes_FromStringAndSize(bits.data(), static_cast<Py_ssize_t>(bits.size())));
}

// Calls the Python callable with each batch as a dict of columns; a raising callable
// stops the assignment and its exception is recorded in the progress sink's slot.
class PyBatchConsumer final : public BatchConsumer {
 public:
  PyBatchConsumer(PyObject* callable, PyProgressSink& errors) : callable_(callable), errors_(errors) {}

  // The engine calls this without the interpreter lock, so the lock is taken here. The inner scope
  // ends before the lock is released, so every Ref made for the batch is dropped while the lock is
  // still held. Returning false stops the assignment.
  bool take(const AssignBatch& batch, const std::vector<TemplateEntry>& added) override {
    PyGILState_STATE gil = PyGILState_Ensure();
    bool ok;
    {
      Ref d = encode(batch, added);
      // A failed encode skips the call, so a Python error from building the columns is recorded
      // the same way as one raised by the callable.
      Ref ret(d ? PyObject_CallFunctionObjArgs(callable_, d.get(), nullptr) : nullptr);
      ok = static_cast<bool>(ret);
      if (!ok) errors_.record_pending();
    }
    PyGILState_Release(gil);
    return ok;
  }

 private:
  static Ref encode(const AssignBatch& batch, const std::vector<TemplateEntry>& added) {
    // The templates added since the previous batch, sent as parallel lists of ids and texts.
    Ref ids(PyList_New(0)), texts(PyList_New(0));
    if (!ids || !texts) return Ref();
    for (const TemplateEntry& e : added)
      if (!append_item(ids.get(), str_of(e.id)) || !append_item(texts.get(), str_of(e.text))) return Ref();
    Ref d(PyDict_New());
    // Every batch carries these fixed columns. Validity bitmaps mark rows without a time, and rows
    // whose level is negative, as missing.
    if (!d || !set_item(d.get(), "rows", u64_of(batch.size())) || !set_item(d.get(), "input", bytes_of(batch.input)) ||
        !set_item(d.get(), "run", bytes_of(batch.run)) || !set_item(d.get(), "line", bytes_of(batch.line)) ||
        !set_item(d.get(), "offset", bytes_of(batch.offset)) || !set_item(d.get(), "time", bytes_of(batch.time)) ||
        !set_item(d.get(), "time_valid", bits_of(batch.has_time, [](uint8_t v) { return v != 0; })) ||
        !set_item(d.get(), "level", bytes_of(batch.level)) ||
        !set_item(d.get(), "level_valid", bits_of(batch.level, [](int8_t v) { return v >= 0; })) ||
        !set_item(d.get(), "template", bytes_of(batch.template_index)) ||
        !set_item(d.get(), "new_ids", std::move(ids)) || !set_item(d.get(), "new_texts", std::move(texts)))
      return Ref();
    // The parameter columns are present only when the batch has any fit flags, and the message
    // columns only when the batch holds messages or their ends. Otherwise the dict lacks those
    // keys.
    if (!batch.fits.empty()) {
      Ref values(PyBytes_FromStringAndSize(batch.param_values.data(),
                                           static_cast<Py_ssize_t>(batch.param_values.size())));
      if (!set_item(d.get(), "param_valid", bits_of(batch.fits, [](uint8_t v) { return v != 0; })) ||
          !set_item(d.get(), "param_ends", bytes_of(batch.param_ends)) ||
          !set_item(d.get(), "param_position", bytes_of(batch.param_position)) ||
          !set_item(d.get(), "param_rule", bytes_of(batch.param_rule)) ||
          !set_item(d.get(), "param_value_ends", bytes_of(batch.param_value_ends)) ||
          !set_item(d.get(), "param_values", std::move(values)))
        return Ref();
    }
    if (!batch.message_ends.empty() || !batch.messages.empty()) {
      Ref data(PyBytes_FromStringAndSize(batch.messages.data(), static_cast<Py_ssize_t>(batch.messages.size())));
      if (!set_item(d.get(), "message_ends", bytes_of(batch.message_ends)) ||
          !set_item(d.get(), "messages", std::move(data)))
        return Ref();
    }
    return d;
  }

  // Not owned here; py_assign keeps the callable referenced for as long as this consumer is used.
  PyObject* callable_;
  PyProgressSink& errors_;
};

PyObject* py_assign(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"request", "sink", "progress", nullptr};
    PyObject* request = nullptr;
    PyObject* callable = nullptr;
    PyObject* progress = Py_None;
    // Only request and sink are required; progress defaults to None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:assign", const_cast<char**>(kwlist), &request, &callable,
                                     &progress))
      return nullptr;
    if (!check_dict(request, "request")) return nullptr;
    AssignOptions options;
    std::optional<uint64_t> rows;
    if (!read_optional(request, "exact", options.exact) || !read_optional(request, "messages", options.messages) ||
        !read_optional(request, "parameters", options.parameters) ||
        !read_optional(request, "batch_rows", rows))
      return nullptr;
    // A batch_rows of zero is rejected; when it is absent, options keeps its own batch size.
    if (rows) {
      if (*rows == 0) {
        raise_engine_error(EngineError::message("batch_rows must be positive"));
        return nullptr;
      }
      options.batch_rows = static_cast<size_t>(*rows);
    }
    auto decoded = decode_request(request);
    if (!decoded) return nullptr;

    // The callable and the progress object are held in Refs that live until run_unlocked returns.
    // A None progress becomes a null pointer, so the sink has no progress object.
    Ref keep_sink = Ref::borrow(callable);
    Ref keep_progress = Ref::borrow(progress == Py_None ? nullptr : progress);
    PyProgressSink sink(keep_progress.get());
    PyBatchConsumer consumer(keep_sink.get(), sink);
    // Runs without the interpreter lock. A request without a loadable saved state fails before any
    // record is assigned.
    auto work = [&]() -> Result<AssignSummary> {
      if (!decoded->state || !decoded->state->load) return EngineError::message("assignment needs a saved state");
      TESSERA_TRY_ASSIGN(std::optional<MinerSnapshot> loaded, load_state(*decoded->state));
      Result<AssignSummary> result = assign_records(*decoded, std::move(*loaded), options, consumer, &sink);
      // When the sink has recorded a failure, the engine's result is replaced by cancellation.
      // sink.recorded() is handed to run_unlocked together with it.
      if (sink.failed()) return EngineError::cancelled();
      return result;
    };
    return run_unlocked(
        work,
        [](AssignSummary& summary) -> PyObject* {
          // The result is one dict of five counters per run, in the order of summary.counters.
          Ref runs(PyList_New(0));
          if (!runs) return nullptr;
          for (const RunCounters& c : summary.counters) {
            Ref d(PyDict_New());
            if (!d || !set_item(d.get(), "lines", u64_of(c.lines)) || !set_item(d.get(), "records", u64_of(c.records)) ||
                !set_item(d.get(), "unparsed", u64_of(c.unparsed)) ||
                !set_item(d.get(), "out_of_range", u64_of(c.out_of_range)) ||
                !set_item(d.get(), "untimed", u64_of(c.untimed)) || !append_item(runs.get(), std::move(d)))
              return nullptr;
          }
          return runs.release();
        },
        sink.recorded());
  });
}

PyMethodDef kAssignDef = {
    "assign", as_method(py_assign),
    METH_VARARGS | METH_KEYWORDS,
    "assign(request, sink, progress=None)\n--\n\n"
    "Assigns every record of the runs of `request` to a template of its saved state, learning nothing, and\n"
    "calls `sink` with the rows in input order, one dict of columns per batch. The request is the one of\n"
    "`match_state` plus `messages` (bool), `parameters` (bool) and `batch_rows` (int); returns the counters\n"
    "of each run."};

}  // namespace

// Registers assign on the module and returns add_function's status.
int add_assign_function(PyObject* module) { return add_function(module, &kAssignDef); }

}  // namespace tessera::py
