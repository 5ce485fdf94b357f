/*
 * Decodes each part of a request dict into its engine settings struct, returning an empty optional
 * with the Python exception set at the first fault. decode_request calls the part decoders in a
 * fixed order. decode_mining also writes the on-full policy into the request through its out
 * parameter. decode_execution fills a missing thread count from the number of online processors.
 */
#include "py/request.hpp"

#include <unistd.h>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/format_decode.hpp"
#include "py/masks_decode.hpp"

namespace tessera::py {
namespace {

// Raises the engine error for an unknown word and returns false; the callers still return their
// own empty optional.
bool unknown_word(const std::string& message) {
  raise_engine_error(EngineError::message(message));
  return false;
}

// Each run is a sequence of paths decoded by to_path_list; one bad run fails the whole list.
std::optional<std::vector<std::vector<std::string>>> decode_runs(PyObject* value) {
  std::vector<std::vector<std::string>> runs;
  const bool ok = for_each_item(value, "runs", "a sequence of runs, each a sequence of str paths", [&](PyObject* run) {
    auto paths = to_path_list(run, "each run");
    if (paths) runs.push_back(std::move(*paths));
    return paths.has_value();
  });
  if (!ok) return std::nullopt;
  return runs;
}

// The outer optional tells success and the inner one tells whether the bound is set. For example,
// None gives an empty inner value, and 5 gives 5.
std::optional<std::optional<int64_t>> window_bound(PyObject* item) {
  if (item == Py_None) return std::optional<int64_t>();
  auto v = to_i64(item, "a window bound");
  if (!v) return std::nullopt;
  return std::optional<int64_t>(*v);
}

std::optional<std::vector<TimeWindow>> decode_windows(PyObject* value) {
  std::vector<TimeWindow> windows;
  const bool ok = for_each_item(value, "windows", "a sequence of (start, end) tuples", [&](PyObject* w) {
    // Only real tuples of two items are accepted. A list [a, b] is refused with a TypeError naming
    // the offending item.
    if (!PyTuple_Check(w) || PyTuple_Size(w) != 2) {
      raise_type_error("each window", "a tuple of two items (start, end)", w);
      return false;
    }
    // PyTuple_GetItem returns borrowed items, which stay alive while the tuple `w` does.
    auto start = window_bound(PyTuple_GetItem(w, 0));
    if (!start) return false;
    auto end = window_bound(PyTuple_GetItem(w, 1));
    if (!end) return false;
    windows.push_back({*start, *end});
    return true;
  });
  if (!ok) return std::nullopt;
  return windows;
}

std::optional<ExecutionSettings> decode_execution(PyObject* value) {
  if (!check_dict(value, "execution")) return std::nullopt;
  ExecutionSettings e;
  std::string strategy;
  std::optional<uint64_t> threads;
  if (!read_required(value, "strategy", strategy) || !read_optional(value, "chunk_bytes", e.chunk_bytes) ||
      !read_optional(value, "threads", threads) || !read_optional(value, "warm_start", e.warm_start) ||
      !read_optional(value, "item", e.item) || !read_optional(value, "item_size", e.item_size) ||
      !read_optional(value, "item_stream", e.item_stream, to_path))
    return std::nullopt;
  // Without a `threads` key, the online processor count is used. If sysconf reports zero or fails
  // with -1, one thread is used.
  if (threads) {
    e.threads = *threads;
  } else {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    e.threads = online > 0 ? static_cast<uint64_t>(online) : 1;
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
  // A null value means the caller passed no argument, and selects JSON.
  if (!value) return StateFormat::Json;
  auto word = to_str(value, "state format");
  if (!word) return std::nullopt;
  if (*word == "json") return StateFormat::Json;
  if (*word == "binary") return StateFormat::Binary;
  unknown_word("unknown state format '" + *word + "'");
  return std::nullopt;
}

// `load`, `save`, `_new_templates` and `format` may be missing. The config hash, masks, version
// and log format must be present.
std::optional<StateRequest> decode_state(PyObject* value) {
  if (!check_dict(value, "state")) return std::nullopt;
  StateRequest s;
  // File names go through the file system's encoding, as open() would take them.
  if (!read_optional(value, "load", s.load, to_path) || !read_optional(value, "save", s.save, to_path) ||
      !read_optional(value, "_new_templates", s.new_templates, to_path) ||
      !read_optional(value, "format", s.format, decode_state_format) ||
      !read_required(value, "config_hash", s.config_hash) || !read_required(value, "masks", s.masks) ||
      !read_required(value, "tessera_version", s.tessera_version) ||
      !read_required(value, "log_format", s.log_format))
    return std::nullopt;
  return s;
}

std::optional<MiningSettings> decode_mining(PyObject* value, OnFull& on_full) {
  if (!check_dict(value, "mining")) return std::nullopt;
  MiningSettings m;
  std::optional<std::string> on_full_word;
  if (!read_required(value, "delimiters", m.delimiters) || !read_optional(value, "on_full", on_full_word))
    return std::nullopt;
  // Pool is the default when `on_full` is absent. The word is parsed before `depth` and the other
  // numbers are read, so an unknown word is reported ahead of a bad number.
  on_full = OnFull::Pool;
  if (on_full_word) {
    auto parsed = parse_on_full(*on_full_word);
    if (!parsed.ok()) {
      raise_engine_error(parsed.error());
      return std::nullopt;
    }
    on_full = *parsed;
  }
  if (!read_required(value, "depth", m.depth) || !read_required(value, "sim_th", m.sim_th) ||
      !read_required(value, "max_children", m.max_children) ||
      !read_required(value, "max_templates", m.max_templates) ||
      !read_optional(value, "separators", m.separators) || !read_optional(value, "affixes", m.affixes) ||
      !read_optional(value, "split_constants", m.split_constants) ||
      !read_optional(value, "merge_runs", m.merge_runs))
    return std::nullopt;
  return m;
}

// The mining lambda passes r.on_full along, so decode_mining fills it together with r.mining.
std::optional<MineRequest> decode_request(PyObject* request) {
  MineRequest r;
  bool compare = false;
  std::optional<uint64_t> values;
  if (!read_required(request, "runs", r.runs, decode_runs) ||
      !read_optional(request, "state", r.state, decode_state) ||
      !read_optional(request, "windows", r.windows, decode_windows) ||
      !read_required(request, "format", r.format, decode_format) ||
      !read_required(request, "masks", r.masks, decode_masks) ||
      !read_required(request, "mining", r.mining, [&](PyObject* v) { return decode_mining(v, r.on_full); }) ||
      !read_required(request, "execution", r.execution, decode_execution) ||
      !read_required(request, "recount", r.recount) || !read_optional(request, "values_compare", compare) ||
      !read_optional(request, "values", values) || !read_optional(request, "timeline", r.timeline_s) ||
      !read_optional(request, "locations", r.locations))
    return std::nullopt;
  // `values_compare` counts only when `values` is given. Without `values`, the compare flag is
  // dropped and r.values is not set.
  if (values) r.values = ValuesSettings{*values, compare};
  return r;
}

}  // namespace tessera::py
