#include "py/request.hpp"

#include <unistd.h>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/format_decode.hpp"
#include "py/masks_decode.hpp"

namespace tessera::py {
namespace {

// Absent and None mean the same for optional keys; a failed lookup leaves its error.
bool lookup_failed() { return PyErr_Occurred() != nullptr; }

bool unknown_word(const std::string& message) {
  raise_engine_error(EngineError::message(message));
  return false;
}

std::optional<std::vector<std::vector<std::string>>> decode_runs(PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "runs must be a sequence of runs, each a sequence of str paths");
    return std::nullopt;
  }
  Ref it(PyObject_GetIter(value));
  if (!it) return std::nullopt;
  std::vector<std::vector<std::string>> runs;
  while (Ref run{PyIter_Next(it.get())}) {
    auto paths = to_path_list(run.get(), "each run");
    if (!paths) return std::nullopt;
    runs.push_back(std::move(*paths));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return runs;
}

std::optional<std::optional<int64_t>> window_bound(PyObject* item) {
  if (item == Py_None) return std::optional<int64_t>();
  auto v = to_i64(item, "a window bound");
  if (!v) return std::nullopt;
  return std::optional<int64_t>(*v);
}

std::optional<std::vector<TimeWindow>> decode_windows(PyObject* value) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "windows must be a sequence of (start, end) tuples");
    return std::nullopt;
  }
  Ref it(PyObject_GetIter(value));
  if (!it) return std::nullopt;
  std::vector<TimeWindow> windows;
  while (Ref w{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(w.get()) || PyTuple_Size(w.get()) != 2) {
      PyErr_SetString(PyExc_TypeError, "each window must be a tuple of two items (start, end)");
      return std::nullopt;
    }
    auto start = window_bound(PyTuple_GetItem(w.get(), 0));
    if (!start) return std::nullopt;
    auto end = window_bound(PyTuple_GetItem(w.get(), 1));
    if (!end) return std::nullopt;
    windows.push_back({*start, *end});
  }
  if (PyErr_Occurred()) return std::nullopt;
  return windows;
}

std::optional<ExecutionSettings> decode_execution(PyObject* value) {
  if (!check_dict(value, "execution")) return std::nullopt;
  const Ref hold = Ref::borrow(value);  // see required_key
  ExecutionSettings e;
  std::string strategy;
  if (!read_required(value, "strategy", strategy)) return std::nullopt;
  if (PyObject* v = optional_key(value, "chunk_bytes")) {
    auto n = to_u64(v, "chunk_bytes");
    if (!n) return std::nullopt;
    e.chunk_bytes = *n;
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  if (PyObject* v = optional_key(value, "threads")) {
    auto n = to_u64(v, "threads");
    if (!n) return std::nullopt;
    e.threads = *n;
  } else if (lookup_failed()) {
    return std::nullopt;
  } else {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    e.threads = online > 0 ? static_cast<uint64_t>(online) : 1;
  }
  if (PyObject* v = optional_key(value, "warm_start")) {
    auto b = to_bool(v, "warm_start");
    if (!b) return std::nullopt;
    e.warm_start = *b;
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  // The word is checked after the numbers have been converted.
  if (strategy == "sequential") {
    e.strategy = Strategy::Sequential;
  } else if (strategy == "chunked") {
    e.strategy = Strategy::Chunked;
  } else if (strategy == "adaptive") {
    e.strategy = Strategy::Adaptive;
  } else {
    unknown_word("unknown strategy '" + strategy + "'");
    return std::nullopt;
  }
  return e;
}

}  // namespace

std::optional<StateFormat> decode_state_format(PyObject* value) {
  if (!value) return StateFormat::Json;
  auto word = to_str(value, "state format");
  if (!word) return std::nullopt;
  if (*word == "json") return StateFormat::Json;
  if (*word == "binary") return StateFormat::Binary;
  unknown_word("unknown state format '" + *word + "'");
  return std::nullopt;
}

std::optional<StateRequest> decode_state(PyObject* value) {
  if (!check_dict(value, "state")) return std::nullopt;
  const Ref hold = Ref::borrow(value);  // see required_key
  StateRequest s;
  if (!read_optional(value, "load", s.load) || !read_optional(value, "save", s.save)) return std::nullopt;
  PyObject* format = optional_key(value, "format");
  if (!format && lookup_failed()) return std::nullopt;
  auto f = decode_state_format(format);
  if (!f) return std::nullopt;
  s.format = *f;
  if (!read_required(value, "config_hash", s.config_hash) || !read_required(value, "masks", s.masks) ||
      !read_required(value, "tessera_version", s.tessera_version) ||
      !read_required(value, "log_format", s.log_format))
    return std::nullopt;
  return s;
}

std::optional<MiningSettings> decode_mining(PyObject* value, OnFull& on_full) {
  if (!check_dict(value, "mining")) return std::nullopt;
  const Ref hold = Ref::borrow(value);  // see required_key
  MiningSettings m;
  if (!read_required(value, "delimiters", m.delimiters)) return std::nullopt;
  on_full = OnFull::Pool;
  if (PyObject* v = optional_key(value, "on_full")) {
    auto word = to_str(v, "on_full");
    if (!word) return std::nullopt;
    auto parsed = parse_on_full(*word);
    if (!parsed.ok()) {
      raise_engine_error(parsed.error());
      return std::nullopt;
    }
    on_full = *parsed;
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  if (!read_required(value, "depth", m.depth) || !read_required(value, "sim_th", m.sim_th) ||
      !read_required(value, "max_children", m.max_children) ||
      !read_required(value, "max_templates", m.max_templates))
    return std::nullopt;
  return m;
}

std::optional<MineRequest> decode_request(PyObject* request) {
  MineRequest r;
  PyObject* v = required_key(request, "runs");
  if (!v) return std::nullopt;
  auto runs = decode_runs(v);
  if (!runs) return std::nullopt;
  r.runs = std::move(*runs);

  if ((v = optional_key(request, "state"))) {
    auto state = decode_state(v);
    if (!state) return std::nullopt;
    r.state = std::move(*state);
  } else if (lookup_failed()) {
    return std::nullopt;
  }

  if ((v = optional_key(request, "windows"))) {
    auto windows = decode_windows(v);
    if (!windows) return std::nullopt;
    r.windows = std::move(*windows);
  } else if (lookup_failed()) {
    return std::nullopt;
  }

  if (!(v = required_key(request, "format")) || !check_dict(v, "format")) return std::nullopt;
  auto format = decode_format(v);
  if (!format) return std::nullopt;
  r.format = std::move(*format);

  if (!(v = required_key(request, "masks"))) return std::nullopt;
  auto masks = decode_masks(v);
  if (!masks) return std::nullopt;
  r.masks = std::move(*masks);

  if (!(v = required_key(request, "mining"))) return std::nullopt;
  auto mining = decode_mining(v, r.on_full);
  if (!mining) return std::nullopt;
  r.mining = std::move(*mining);

  if (!(v = required_key(request, "execution"))) return std::nullopt;
  auto execution = decode_execution(v);
  if (!execution) return std::nullopt;
  r.execution = *execution;

  if (!read_required(request, "recount", r.recount)) return std::nullopt;

  bool compare = false;
  if ((v = optional_key(request, "values_compare"))) {
    auto b = to_bool(v, "values_compare");
    if (!b) return std::nullopt;
    compare = *b;
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  if ((v = optional_key(request, "values"))) {
    auto n = to_u64(v, "values");
    if (!n) return std::nullopt;
    r.values = ValuesSettings{*n, compare};
  } else if (lookup_failed()) {
    return std::nullopt;
  }
  return r;
}

}  // namespace tessera::py
