// render_report: decodes a result given as columns into report data and renders the
// requested pipeline report. Decoding holds the interpreter lock; rendering works on
// the decoded copies with the lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"
#include "report/lib.hpp"
#include "report/text.hpp"

namespace tessera::py {
namespace {

using report::TemplateRow;

// A list of texts where None stands for no value.
std::optional<std::vector<std::string>> texts_of(PyObject* seq, const char* what) {
  // A None item becomes an empty string, so None and "" decode alike. The walk stops at the first
  // item to_str rejects, and the function returns an empty optional.
  std::vector<std::string> out;
  const bool ok = for_each_item(seq, what, "a sequence", [&](PyObject* item) {
    if (item == Py_None) {
      out.emplace_back();
      return true;
    }
    auto s = to_str(item, what);
    if (s) out.push_back(std::move(*s));
    return s.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

// None keeps its place as an empty optional, so the result has one entry per item. For example,
// [0.5, None] gives {0.5, none}. The first item that is neither None nor convertible ends the
// walk.
std::optional<std::vector<std::optional<double>>> ratios_of(PyObject* seq, const char* what) {
  std::vector<std::optional<double>> out;
  const bool ok = for_each_item(seq, what, "a sequence", [&](PyObject* item) {
    if (item == Py_None) {
      out.emplace_back();
      return true;
    }
    auto v = to_f64(item, what);
    if (v) out.emplace_back(*v);
    return v.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

// A list of flags where None stands for no value.
std::optional<std::vector<std::optional<bool>>> flags_of(PyObject* seq, const char* what) {
  // Like ratios_of, this keeps one entry per item. For example, [True, None, False] gives {true,
  // none, false}.
  std::vector<std::optional<bool>> out;
  const bool ok = for_each_item(seq, what, "a sequence", [&](PyObject* item) {
    if (item == Py_None) {
      out.emplace_back();
      return true;
    }
    auto v = to_bool(item, what);
    if (v) out.emplace_back(*v);
    return v.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

// Sets the Python exception for `error` and returns false, so decoders can fail inside a single
// boolean expression.
bool fail_with(const EngineError& error) {
  raise_engine_error(error);
  return false;
}

// Reads one optional column of a template-columns dict into the rows. An absent or
// None column leaves the rows as they are; a column of another length than the rows
// fails with "the column '{}' has {} items, expected {}".
template <class Decode, class Assign>
bool read_column(PyObject* columns, const char* key, std::vector<TemplateRow>& rows, Decode decode,
                 Assign assign) {
  // items has the decoder's own return type, an optional vector, and stays empty when the key is
  // absent or None.
  decltype(decode(columns, key)) items;
  if (!read_optional(columns, key, items, decode)) return false;
  if (!items) return true;
  // The length is checked before any row is touched. For example, three texts and a two-item `ids`
  // column fail here and leave every row unchanged.
  if (items->size() != rows.size()) {
    return fail_with(EngineError::message("the column '" + std::string(key) + "' has " +
                                          std::to_string(items->size()) + " items, expected " +
                                          std::to_string(rows.size())));
  }
  // Row i takes item i, and each value is moved into the assign callback.
  for (size_t i = 0; i < rows.size(); ++i) assign(rows[i], std::move((*items)[i]));
  return true;
}

// The required `texts` column fixes the row count. Every other column is optional and must match
// that count. Columns are read in the listed order, and the && chain stops at the first failure,
// so later columns are not examined.
std::optional<std::vector<TemplateRow>> template_columns(PyObject* columns, const char* key) {
  if (!check_dict(columns, key)) return std::nullopt;
  std::vector<std::string> texts;
  if (!read_required(columns, "texts", texts, texts_of)) return std::nullopt;
  std::vector<TemplateRow> rows(texts.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].text = std::move(texts[i]);
  const bool ok =
      read_column(columns, "ids", rows, texts_of, [](TemplateRow& r, std::string v) { r.id = std::move(v); }) &&
      read_column(columns, "levels", rows, texts_of,
                  [](TemplateRow& r, std::string v) { r.level = level_named(v); }) &&
      read_column(columns, "before", rows, to_u64_list, [](TemplateRow& r, uint64_t v) { r.before = v; }) &&
      read_column(columns, "after", rows, to_u64_list, [](TemplateRow& r, uint64_t v) { r.after = v; }) &&
      read_column(columns, "ratios", rows, ratios_of,
                  [](TemplateRow& r, std::optional<double> v) { r.ratio = v; }) &&
      read_column(columns, "first", rows, texts_of, [](TemplateRow& r, std::string v) { r.first = std::move(v); }) &&
      read_column(columns, "last", rows, texts_of, [](TemplateRow& r, std::string v) { r.last = std::move(v); }) &&
      read_column(columns, "first_at", rows, texts_of,
                  [](TemplateRow& r, std::string v) { r.first_at = std::move(v); }) &&
      read_column(columns, "last_at", rows, texts_of,
                  [](TemplateRow& r, std::string v) { r.last_at = std::move(v); }) &&
      read_column(columns, "failing", rows, flags_of,
                  [](TemplateRow& r, std::optional<bool> v) { r.failing = v; });
  if (!ok) return std::nullopt;
  return rows;
}

// `name` and `records` must be present. `unparsed` may be missing, in which case RunSummary's
// default stays.
std::optional<report::RunSummary> run_summary(PyObject* dict, const char* key) {
  if (!check_dict(dict, key)) return std::nullopt;
  report::RunSummary run;
  if (!read_required(dict, "name", run.name) || !read_required(dict, "records", run.records) ||
      !read_optional(dict, "unparsed", run.unparsed))
    return std::nullopt;
  return run;
}

std::optional<std::vector<report::LevelCount>> level_pairs(PyObject* value, const char* key) {
  std::vector<report::LevelCount> levels;
  const bool ok = for_each_item(value, key, "a sequence of (str, int) pairs", [&](PyObject* pair) {
    // A str is itself a sequence, so it is refused first. If PySequence_Size fails it returns -1
    // with an exception set, which is cleared here before the TypeError replaces it.
    if (PyUnicode_Check(pair) || !PySequence_Check(pair) || PySequence_Size(pair) != 2) {
      PyErr_Clear();
      raise_type_error("levels items", "(str, int) pairs", pair);
      return false;
    }
    // PySequence_GetItem returns new references; the Refs drop them on every return path,
    // including the failed conversions.
    Ref name(PySequence_GetItem(pair, 0));
    if (!name) return false;
    Ref count(PySequence_GetItem(pair, 1));
    if (!count) return false;
    auto text = to_str(name.get(), "level name");
    if (!text) return false;
    auto n = to_u64(count.get(), "level count");
    if (!n) return false;
    levels.push_back({std::move(*text), *n});
    return true;
  });
  if (!ok) return std::nullopt;
  return levels;
}

// The report data of `data`: its `kind` decides which keys follow.
std::optional<report::ReportData> report_data(PyObject* data) {
  // `kind` and `warnings` are read first for either kind of report. An unknown kind therefore
  // fails only after both have decoded, with the word quoted in the message.
  std::string kind;
  std::vector<std::string> warnings;
  if (!read_required(data, "kind", kind) || !read_optional(data, "warnings", warnings)) return std::nullopt;
  if (kind == "diff") {
    report::DiffReport diff;
    if (!read_required(data, "before", diff.before, run_summary) ||
        !read_required(data, "after", diff.after, run_summary) ||
        !read_required(data, "new", diff.added, template_columns) ||
        !read_required(data, "changed", diff.changed, template_columns) ||
        !read_required(data, "disappeared", diff.disappeared, template_columns) ||
        !read_required(data, "unchanged", diff.unchanged))
      return std::nullopt;
    // A `failing` column on the new templates, or `failures`, make the report a gate's.
    if (PyObject* added = PyDict_GetItemString(data, "new")) {
      // `new` has already been checked to be a dict by template_columns, so this borrowed lookup
      // runs on a dict. A present, non-None `failing` column sets gate.
      PyObject* column = PyDict_GetItemString(added, "failing");
      diff.gate = column != nullptr && column != Py_None;
    }
    // A present, non-None `failures` value is decoded and also sets gate. An absent or None value
    // leaves failures at its default and gate as set above.
    PyObject* failures = PyDict_GetItemString(data, "failures");
    if (failures != nullptr && failures != Py_None) {
      if (!read_optional(data, "failures", diff.failures)) return std::nullopt;
      diff.gate = true;
    }
    diff.warnings = std::move(warnings);
    return diff;
  }
  if (kind == "analysis") {
    report::AnalysisReport analysis;
    if (!read_required(data, "run", analysis.run, run_summary) ||
        !read_required(data, "templates", analysis.templates, template_columns) ||
        !read_required(data, "levels", analysis.levels, level_pairs))
      return std::nullopt;
    analysis.warnings = std::move(warnings);
    return analysis;
  }
  // Sets the exception; the caller sees the empty optional.
  fail_with(EngineError::message("unknown kind of result " + report::quote_literal(kind)));
  return std::nullopt;
}

// Parses three arguments, each allowed by position or keyword. It checks their types, reads `top`
// and any size limit the kind needs, decodes the data, and renders. Returns null with an exception
// set on any failure.
PyObject* render_report(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"report", "data", "options", nullptr};
    PyObject *report_arg, *data, *options;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:render_report", const_cast<char**>(kKeywords),
                                     &report_arg, &data, &options))
      return nullptr;
    auto name = to_str(report_arg, "report");
    if (!name || !check_dict(data, "data") || !check_dict(options, "options")) return nullptr;

    report::ReportOptions opts;
    if (!read_required(options, "top", opts.top)) return nullptr;
    // The report name is parsed before the data are decoded, so an unknown name is reported even
    // when the data are also faulty.
    auto kind = report::parse_report_kind(*name);
    if (!kind) {
      raise_engine_error(kind.error());
      return nullptr;
    }
    // Only chat-message requires `max_chars` and only github-summary requires `max_bytes`. Other
    // kinds never read these keys.
    if (*kind == report::ReportKind::ChatMessage && !read_required(options, "max_chars", opts.max_chars))
      return nullptr;
    if (*kind == report::ReportKind::GithubSummary && !read_required(options, "max_bytes", opts.max_bytes))
      return nullptr;
    auto decoded = report_data(data);
    if (!decoded) return nullptr;
    // The second lambda turns the rendered text into a new str, and release() hands that reference
    // to the caller as the return value.
    return run_unlocked([&] { return report::render(*kind, *decoded, opts); },
                        [](const std::string& text) { return str_of(text).release(); });
  });
}

// The `--` line after the call form in the docstring marks it as the text signature that Python's
// introspection reads.
PyMethodDef kRenderReportDef = {
    "render_report", as_method(render_report),
    METH_VARARGS | METH_KEYWORDS,
    "render_report(report, data, options)\n--\n\n"
    "Renders a pipeline report (`github-summary`, `junit`, `chat-message` or `prometheus`) of a result given as "
    "columns\n(`docs/ALGORITHM.md` section 12). `options` holds `top` and, for `github-summary` and "
    "`chat-message`, the size limit\n`max_bytes` or `max_chars`. The text equals the one of the pure-Python "
    "reporter of the same name."};

}  // namespace

// Registers render_report on `module` and returns add_function's status unchanged.
int add_render_report(PyObject* module) { return add_function(module, &kRenderReportDef); }

}  // namespace tessera::py
