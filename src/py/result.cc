/*
 * Builds the Python result dict of an engine run from its C++ structures: per-run summaries,
 * template columns with one dict per run, and the optional unmatched, pooled, value, model and
 * template parts, followed by metrics and level names. Each builder returns a null Ref, with the
 * exception set, as soon as a step reports failure. The Refs then drop every partly built object
 * on the way out. encode_result lets items of the same file share one path str and passes these
 * paths to the column builders through EncodeOptions. Like Ref, every builder needs the
 * interpreter lock.
 */
#include "py/result.hpp"

#include "core/miner/model.hpp"
#include "py/convert.hpp"

namespace tessera::py {
namespace {

// The keys are inserted in the listed order. Any failed conversion or insertion drops the
// half-built dict and returns a null Ref.
Ref run_dict(const RunSummary& r) {
  Ref d(PyDict_New());
  if (!d) return d;
  if (!set_item(d.get(), "files", u64_of(r.files)) || !set_item(d.get(), "lines", u64_of(r.lines)) ||
      !set_item(d.get(), "records", u64_of(r.records)) || !set_item(d.get(), "unparsed", u64_of(r.unparsed)) ||
      !set_item(d.get(), "out_of_range", u64_of(r.out_of_range)) || !set_item(d.get(), "untimed", u64_of(r.untimed)) ||
      !set_item(d.get(), "bytes", u64_of(r.bytes)) || !set_item(d.get(), "tz_aware", bool_of(r.tz_aware)) ||
      !set_item(d.get(), "overflowed", bool_of(r.overflowed)) || !set_item(d.get(), "evicted", u64_of(r.evicted)) ||
      !set_item(d.get(), "decompressed_bytes", u64_of(r.decompressed_bytes)))
    return Ref();
  return d;
}

// (path, line, offset) of a place, or None.
Ref place_of(const RecordAt& at, const std::vector<Ref>& paths) {
  // An unknown place, or an item index beyond the path list, yields None instead of a tuple.
  if (!at.known() || at.item >= paths.size()) return none_of();
  Ref line = u64_of(at.line), offset = u64_of(at.offset);
  if (!line || !offset) return Ref();
  // PyTuple_Pack adds its own references to the three objects, so the Refs still drop theirs at
  // return.
  return Ref(PyTuple_Pack(3, paths[at.item].get(), line.get(), offset.get()));
}

// (bucket start in microseconds, records) tuples of a timeline.
Ref timeline_of(const std::vector<Bucket>& timeline, int64_t width_us) {
  Ref out(PyList_New(0));
  if (!out) return out;
  for (const Bucket& b : timeline) {
    // The start is the bucket index times the width. For example, index 3 with 60 s buckets
    // (60000000 µs) gives 180000000.
    Ref start = i64_of(b.index * width_us), n = u64_of(b.count);
    if (!start || !n) return Ref();
    if (!append_item(out.get(), Ref(PyTuple_Pack(2, start.get(), n.get())))) return Ref();
  }
  return out;
}

// The per-run columns a request asked for beyond the standard ones, appended to `d`:
// `first_at` and `last_at` with places; `timeline`, `untimed` and
// `timeline_dropped` with a bucket width.
bool add_tracked_columns(PyObject* d, const std::vector<FrozenTemplate>& templates, size_t run,
                         const EncodeOptions& options) {
  // The place columns are added only when encode_result supplied a path list, which it does when
  // the result has locations.
  if (options.paths) {
    Ref first(PyList_New(0)), last(PyList_New(0));
    if (!first || !last) return false;
    for (const FrozenTemplate& t : templates) {
      const RunStats& s = t.runs[run];
      if (!append_item(first.get(), place_of(s.first_at, *options.paths)) ||
          !append_item(last.get(), place_of(s.last_at, *options.paths)))
        return false;
    }
    if (!set_item(d, "first_at", std::move(first)) || !set_item(d, "last_at", std::move(last))) return false;
  }
  if (options.timeline_s != 0) {
    // Converts seconds to microseconds; for example, 60 gives 60000000.
    const int64_t width = static_cast<int64_t>(options.timeline_s) * 1000000;
    Ref timelines(PyList_New(0)), untimed(PyList_New(0)), dropped(PyList_New(0));
    if (!timelines || !untimed || !dropped) return false;
    for (const FrozenTemplate& t : templates) {
      // Each template must hold stats for `run`; callers pass run indexes below the run count of
      // its runs vector.
      const RunStats& s = t.runs[run];
      if (!append_item(timelines.get(), timeline_of(s.timeline, width)) ||
          !append_item(untimed.get(), u64_of(s.untimed)) ||
          !append_item(dropped.get(), u64_of(s.timeline_dropped)))
        return false;
    }
    if (!set_item(d, "timeline", std::move(timelines)) || !set_item(d, "untimed", std::move(untimed)) ||
        !set_item(d, "timeline_dropped", std::move(dropped)))
      return false;
  }
  return true;
}

// The per-run dict of the template columns for run `run`.
Ref template_run_dict(const std::vector<FrozenTemplate>& templates, size_t run, const EncodeOptions& options) {
  // Six parallel lists, each with one entry per template in template order.
  Ref counts(PyList_New(0)), first(PyList_New(0)), last(PyList_New(0)), levels(PyList_New(0)),
      level(PyList_New(0)), examples(PyList_New(0));
  if (!counts || !first || !last || !levels || !level || !examples) return Ref();
  for (const FrozenTemplate& t : templates) {
    const RunStats& s = t.runs[run];
    if (!append_item(counts.get(), u64_of(s.count))) return Ref();
    // An absent time is a first-seen above the last-seen: the pair goes out together.
    const bool timed = s.last >= s.first;
    // For example, first 100 and last 50 put None in both columns, while first 50 and last 100 put
    // both times.
    if (!append_item(first.get(), timed ? i64_of(s.first) : none_of())) return Ref();
    if (!append_item(last.get(), timed ? i64_of(s.last) : none_of())) return Ref();
    Ref by_level(PyDict_New());
    if (!by_level) return Ref();
    const char* most_severe = nullptr;
    // Levels with no records are left out of the dict. most_severe ends as the name at the highest
    // index with a nonzero count; for example, counts at indexes 1 and 3 give the name at index 3.
    for (size_t l = 0; l < kLevelCount; ++l) {
      if (s.levels.n[l] == 0) continue;
      if (!set_item(by_level.get(), kLevelNames[l], u64_of(s.levels.n[l]))) return Ref();
      most_severe = kLevelNames[l];
    }
    if (!append_item(levels.get(), std::move(by_level))) return Ref();
    if (!append_item(level.get(), most_severe ? Ref(PyUnicode_FromString(most_severe)) : none_of())) return Ref();
    // A template without an example gets None.
    if (!append_item(examples.get(), s.example ? str_of(*s.example) : none_of())) return Ref();
  }
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "counts", std::move(counts)) || !set_item(d.get(), "first", std::move(first)) ||
      !set_item(d.get(), "last", std::move(last)) || !set_item(d.get(), "levels", std::move(levels)) ||
      !set_item(d.get(), "level", std::move(level)) || !set_item(d.get(), "examples", std::move(examples)) ||
      !add_tracked_columns(d.get(), templates, run, options))
    return Ref();
  return d;
}

// One list per run, each made of (tokens, records) pairs in the order the run's counts iterate.
Ref unmatched_list(const std::vector<UnmatchedCounts>& unmatched) {
  Ref out(PyList_New(0));
  if (!out) return out;
  for (const UnmatchedCounts& run : unmatched) {
    Ref pairs(PyList_New(0));
    if (!pairs) return Ref();
    for (const auto& [tokens, records] : run) {
      Ref a = u64_of(tokens), b = u64_of(records);
      if (!a || !b) return Ref();
      if (!append_item(pairs.get(), Ref(PyTuple_Pack(2, a.get(), b.get())))) return Ref();
    }
    if (!append_item(out.get(), std::move(pairs))) return Ref();
  }
  return out;
}

// (value, count) tuples of a list of value counts.
Ref value_counts(const ValueCounts& counts) {
  // The pairs keep the order of `counts`. An empty input gives an empty list, not None.
  Ref out(PyList_New(0));
  if (!out) return out;
  for (const auto& [value, n] : counts) {
    Ref v = str_of(value), c = u64_of(n);
    if (!v || !c) return Ref();
    if (!append_item(out.get(), Ref(PyTuple_Pack(2, v.get(), c.get())))) return Ref();
  }
  return out;
}

// Seven keys: the count followed by six float statistics. Any failed conversion drops the dict.
Ref numeric_dict(const NumericSummary& n) {
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "count", u64_of(n.count)) || !set_item(d.get(), "min", f64_of(n.min)) ||
      !set_item(d.get(), "max", f64_of(n.max)) || !set_item(d.get(), "mean", f64_of(n.mean)) ||
      !set_item(d.get(), "p50", f64_of(n.p50)) || !set_item(d.get(), "p90", f64_of(n.p90)) ||
      !set_item(d.get(), "p99", f64_of(n.p99)))
    return Ref();
  return d;
}

// `numeric` is None when the position has no numeric summary.
Ref position_dict(const PositionSummary& p) {
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "position", u64_of(p.position)) || !set_item(d.get(), "name", str_of(p.name)) ||
      !set_item(d.get(), "count", u64_of(p.count)) || !set_item(d.get(), "top", value_counts(p.top)) ||
      !set_item(d.get(), "distinct", u64_of(p.distinct)) || !set_item(d.get(), "capped", bool_of(p.capped)) ||
      !set_item(d.get(), "other", u64_of(p.other)) ||
      !set_item(d.get(), "numeric", p.numeric ? numeric_dict(*p.numeric) : none_of()))
    return Ref();
  return d;
}

// Nested as one dict per template, holding one list per run, each with one dict per position.
Ref values_list(const std::vector<TemplateValues>& values) {
  Ref out(PyList_New(0));
  if (!out) return out;
  for (const TemplateValues& t : values) {
    Ref runs(PyList_New(0));
    if (!runs) return Ref();
    for (const auto& run : t.runs) {
      Ref positions(PyList_New(0));
      if (!positions) return Ref();
      for (const PositionSummary& p : run)
        if (!append_item(positions.get(), position_dict(p))) return Ref();
      if (!append_item(runs.get(), std::move(positions))) return Ref();
    }
    Ref d(PyDict_New());
    if (!d || !set_item(d.get(), "id", str_of(t.id)) || !set_item(d.get(), "runs", std::move(runs)) ||
        !append_item(out.get(), std::move(d)))
      return Ref();
  }
  return out;
}

Ref change_dict(const PositionChange& p) {
  // The distinct pair is converted first and becomes a (before, after) tuple under `distinct`.
  Ref before = u64_of(p.distinct.first), after = u64_of(p.distinct.second);
  if (!before || !after) return Ref();
  Ref d(PyDict_New());
  // The C++ field `added` is written under the key `new`.
  if (!d || !set_item(d.get(), "position", u64_of(p.position)) || !set_item(d.get(), "name", str_of(p.name)) ||
      !set_item(d.get(), "new", value_counts(p.added)) || !set_item(d.get(), "gone", value_counts(p.gone)) ||
      !set_item(d.get(), "new_distinct", u64_of(p.new_distinct)) ||
      !set_item(d.get(), "gone_distinct", u64_of(p.gone_distinct)) ||
      !set_item(d.get(), "shared_distinct", u64_of(p.shared_distinct)) ||
      !set_item(d.get(), "distinct", Ref(PyTuple_Pack(2, before.get(), after.get()))) ||
      !set_item(d.get(), "capped", bool_of(p.capped)))
    return Ref();
  return d;
}

Ref changes_list(const std::vector<TemplateValueChange>& changes) {
  Ref out(PyList_New(0));
  if (!out) return out;
  for (const TemplateValueChange& t : changes) {
    Ref positions(PyList_New(0));
    if (!positions) return Ref();
    for (const PositionChange& p : t.positions)
      if (!append_item(positions.get(), change_dict(p))) return Ref();
    Ref d(PyDict_New());
    if (!d || !set_item(d.get(), "id", str_of(t.id)) || !set_item(d.get(), "text", str_of(t.text)) ||
        !set_item(d.get(), "positions", std::move(positions)) || !append_item(out.get(), std::move(d)))
      return Ref();
  }
  return out;
}

// The engine name is always the literal string 'native'.
Ref metrics_dict(const EngineInfo& info) {
  Ref d(PyDict_New());
  if (!d) return d;
  if (!set_item(d.get(), "engine", Ref(PyUnicode_FromString("native"))) ||
      !set_item(d.get(), "strategy", str_of(info.strategy)) || !set_item(d.get(), "threads", u64_of(info.threads)) ||
      !set_item(d.get(), "chunks", u64_of(info.chunks)) ||
      !set_item(d.get(), "wall_total_s", f64_of(info.wall_total_s)) ||
      !set_item(d.get(), "wall_mine_s", f64_of(info.wall_mine_s)) ||
      !set_item(d.get(), "wall_merge_s", f64_of(info.wall_merge_s)) ||
      !set_item(d.get(), "wall_recount_s", f64_of(info.wall_recount_s)) ||
      !set_item(d.get(), "wall_freeze_s", f64_of(info.wall_freeze_s)))
    return Ref();
  return d;
}

}  // namespace

// Lists kLevelNames in their order as str objects.
Ref level_names() {
  Ref list(PyList_New(0));
  if (!list) return list;
  for (const char* name : kLevelNames)
    if (!append_item(list.get(), Ref(PyUnicode_FromString(name)))) return Ref();
  return list;
}

// ids and texts hold one entry per template. runs holds one column dict per run index below
// run_count.
Ref encode_templates(const std::vector<FrozenTemplate>& templates, size_t run_count, const EncodeOptions& options) {
  Ref ids(PyList_New(0)), texts(PyList_New(0)), runs(PyList_New(0));
  if (!ids || !texts || !runs) return Ref();
  for (const FrozenTemplate& t : templates) {
    if (!append_item(ids.get(), str_of(t.id)) || !append_item(texts.get(), str_of(t.text))) return Ref();
  }
  for (size_t r = 0; r < run_count; ++r)
    if (!append_item(runs.get(), template_run_dict(templates, r, options))) return Ref();
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "ids", std::move(ids)) || !set_item(d.get(), "texts", std::move(texts)))
    return Ref();
  // Display texts come with every template of a miner that tracks separators, or with none.
  if (!templates.empty() && templates.front().display) {
    Ref displays(PyList_New(0));
    if (!displays) return Ref();
    for (const FrozenTemplate& t : templates)
      if (!append_item(displays.get(), str_of(t.display ? *t.display : t.text))) return Ref();
    if (!set_item(d.get(), "displays", std::move(displays))) return Ref();
  }
  // `runs` is set after `displays`, so the keys appear in the order ids, texts, displays, runs.
  if (!set_item(d.get(), "runs", std::move(runs))) return Ref();
  return d;
}

Ref encode_result(const EngineResult& result) {
  Ref d(PyDict_New());
  if (!d) return d;
  Ref runs(PyList_New(0));
  if (!runs) return Ref();
  for (const RunSummary& r : result.runs)
    if (!append_item(runs.get(), run_dict(r))) return Ref();
  if (!set_item(d.get(), "runs", std::move(runs))) return Ref();
  // paths must outlive every encode_templates call below, because options.paths points at it.
  std::vector<Ref> paths;
  EncodeOptions options;
  options.timeline_s = result.timeline_s;
  if (result.locations) {
    for (const std::string& p : result.item_paths) {
      // Items of one file share one str object.
      if (!paths.empty() && result.item_paths[paths.size() - 1] == p) {
        // Ref::borrow adds a reference, so each entry owns one, and the vector drops all of them
        // at return.
        paths.push_back(Ref::borrow(paths.back().get()));
        continue;
      }
      Ref s = str_of(p);
      if (!s) return Ref();
      paths.push_back(std::move(s));
    }
    options.paths = &paths;
  }
  if (!set_item(d.get(), "templates", encode_templates(result.templates, result.runs.size(), options)))
    return Ref();
  if (result.unmatched && !set_item(d.get(), "unmatched", unmatched_list(*result.unmatched))) return Ref();
  if (result.pooled && !set_item(d.get(), "pooled", unmatched_list(*result.pooled))) return Ref();
  if (result.values && !set_item(d.get(), "values", values_list(*result.values))) return Ref();
  if (result.value_changes && !set_item(d.get(), "value_changes", changes_list(*result.value_changes)))
    return Ref();
  // The model is encoded as a single run and uses the same paths and timeline width.
  if (result.model && !set_item(d.get(), "model", encode_templates(*result.model, 1, options))) return Ref();
  // new_templates and unparsed_templates get one run dict per run, like the main templates.
  if (result.new_templates &&
      !set_item(d.get(), "new_templates", encode_templates(*result.new_templates, result.runs.size(), options)))
    return Ref();
  if (result.unparsed_templates &&
      !set_item(d.get(), "unparsed_templates", encode_templates(*result.unparsed_templates, result.runs.size(), options)))
    return Ref();
  // Metrics and level names are always added last, after all the optional parts.
  if (!set_item(d.get(), "metrics", metrics_dict(result.info))) return Ref();
  if (!set_item(d.get(), "level_names", level_names())) return Ref();
  return d;
}

}  // namespace tessera::py
