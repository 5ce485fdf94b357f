#include "py/result.hpp"

#include "core/miner/model.hpp"
#include "py/convert.hpp"

namespace tessera::py {
namespace {

constexpr const char* kLevelNames[kLevelCount] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// Each helper returns false with the Python error set.
bool set(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}
bool append(PyObject* list, Ref value) { return value && PyList_Append(list, value.get()) == 0; }

Ref u64(uint64_t v) { return Ref(PyLong_FromUnsignedLongLong(v)); }
Ref i64(int64_t v) { return Ref(PyLong_FromLongLong(v)); }
Ref boolean(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref none() { return Ref::borrow(Py_None); }

Ref run_dict(const RunSummary& r) {
  Ref d(PyDict_New());
  if (!d) return d;
  if (!set(d.get(), "files", u64(r.files)) || !set(d.get(), "lines", u64(r.lines)) ||
      !set(d.get(), "records", u64(r.records)) || !set(d.get(), "unparsed", u64(r.unparsed)) ||
      !set(d.get(), "out_of_range", u64(r.out_of_range)) || !set(d.get(), "untimed", u64(r.untimed)) ||
      !set(d.get(), "bytes", u64(r.bytes)) || !set(d.get(), "tz_aware", boolean(r.tz_aware)) ||
      !set(d.get(), "overflowed", boolean(r.overflowed)) || !set(d.get(), "evicted", u64(r.evicted)))
    return Ref();
  return d;
}

// The per-run dict of the template columns for run `run`.
Ref template_run_dict(const std::vector<FrozenTemplate>& templates, size_t run) {
  Ref counts(PyList_New(0)), first(PyList_New(0)), last(PyList_New(0)), levels(PyList_New(0)),
      level(PyList_New(0)), examples(PyList_New(0));
  if (!counts || !first || !last || !levels || !level || !examples) return Ref();
  for (const FrozenTemplate& t : templates) {
    const RunStats& s = t.runs[run];
    if (!append(counts.get(), u64(s.count))) return Ref();
    // An absent time is a first-seen above the last-seen: the pair goes out together.
    const bool timed = s.last >= s.first;
    if (!append(first.get(), timed ? i64(s.first) : none())) return Ref();
    if (!append(last.get(), timed ? i64(s.last) : none())) return Ref();
    Ref by_level(PyDict_New());
    if (!by_level) return Ref();
    const char* most_severe = nullptr;
    for (size_t l = 0; l < kLevelCount; ++l) {
      if (s.levels.n[l] == 0) continue;
      if (!set(by_level.get(), kLevelNames[l], u64(s.levels.n[l]))) return Ref();
      most_severe = kLevelNames[l];
    }
    if (!append(levels.get(), std::move(by_level))) return Ref();
    if (!append(level.get(), most_severe ? Ref(PyUnicode_FromString(most_severe)) : none())) return Ref();
    if (!append(examples.get(), s.example ? str_of(*s.example) : none())) return Ref();
  }
  Ref d(PyDict_New());
  if (!d || !set(d.get(), "counts", std::move(counts)) || !set(d.get(), "first", std::move(first)) ||
      !set(d.get(), "last", std::move(last)) || !set(d.get(), "levels", std::move(levels)) ||
      !set(d.get(), "level", std::move(level)) || !set(d.get(), "examples", std::move(examples)))
    return Ref();
  return d;
}

Ref unmatched_list(const std::vector<UnmatchedCounts>& unmatched) {
  Ref out(PyList_New(0));
  if (!out) return out;
  for (const UnmatchedCounts& run : unmatched) {
    Ref pairs(PyList_New(0));
    if (!pairs) return Ref();
    for (const auto& [tokens, records] : run) {
      Ref a = u64(tokens), b = u64(records);
      if (!a || !b) return Ref();
      if (!append(pairs.get(), Ref(PyTuple_Pack(2, a.get(), b.get())))) return Ref();
    }
    if (!append(out.get(), std::move(pairs))) return Ref();
  }
  return out;
}

Ref metrics_dict(const EngineInfo& info) {
  Ref d(PyDict_New());
  if (!d) return d;
  if (!set(d.get(), "engine", Ref(PyUnicode_FromString("native"))) ||
      !set(d.get(), "strategy", str_of(info.strategy)) || !set(d.get(), "threads", u64(info.threads)) ||
      !set(d.get(), "chunks", u64(info.chunks)) ||
      !set(d.get(), "wall_total_s", Ref(PyFloat_FromDouble(info.wall_total_s))) ||
      !set(d.get(), "wall_mine_s", Ref(PyFloat_FromDouble(info.wall_mine_s))) ||
      !set(d.get(), "wall_merge_s", Ref(PyFloat_FromDouble(info.wall_merge_s))) ||
      !set(d.get(), "wall_recount_s", Ref(PyFloat_FromDouble(info.wall_recount_s))) ||
      !set(d.get(), "wall_freeze_s", Ref(PyFloat_FromDouble(info.wall_freeze_s))))
    return Ref();
  return d;
}

}  // namespace

Ref level_names() {
  Ref list(PyList_New(0));
  if (!list) return list;
  for (const char* name : kLevelNames)
    if (!append(list.get(), Ref(PyUnicode_FromString(name)))) return Ref();
  return list;
}

Ref encode_templates(const std::vector<FrozenTemplate>& templates, size_t run_count) {
  Ref ids(PyList_New(0)), texts(PyList_New(0)), runs(PyList_New(0));
  if (!ids || !texts || !runs) return Ref();
  for (const FrozenTemplate& t : templates) {
    if (!append(ids.get(), str_of(t.id)) || !append(texts.get(), str_of(t.text))) return Ref();
  }
  for (size_t r = 0; r < run_count; ++r)
    if (!append(runs.get(), template_run_dict(templates, r))) return Ref();
  Ref d(PyDict_New());
  if (!d || !set(d.get(), "ids", std::move(ids)) || !set(d.get(), "texts", std::move(texts)) ||
      !set(d.get(), "runs", std::move(runs)))
    return Ref();
  return d;
}

Ref encode_result(const EngineResult& result) {
  Ref d(PyDict_New());
  if (!d) return d;
  Ref runs(PyList_New(0));
  if (!runs) return Ref();
  for (const RunSummary& r : result.runs)
    if (!append(runs.get(), run_dict(r))) return Ref();
  if (!set(d.get(), "runs", std::move(runs))) return Ref();
  if (!set(d.get(), "templates", encode_templates(result.templates, result.runs.size()))) return Ref();
  if (result.unmatched && !set(d.get(), "unmatched", unmatched_list(*result.unmatched))) return Ref();
  if (result.model && !set(d.get(), "model", encode_templates(*result.model, 1))) return Ref();
  if (result.new_templates &&
      !set(d.get(), "new_templates", encode_templates(*result.new_templates, result.runs.size())))
    return Ref();
  if (!set(d.get(), "metrics", metrics_dict(result.info))) return Ref();
  if (!set(d.get(), "level_names", level_names())) return Ref();
  return d;
}

}  // namespace tessera::py
