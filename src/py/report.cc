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

void type_error(const char* what, const char* expected, PyObject* got) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__name__"));
  const char* type = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  PyErr_Clear();
  PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", what, expected, type ? type : "?");
}

// Calls `item(PyObject*)` for every item of a sequence (a str is refused); stops at
// the first false. Returns false with an exception set.
template <class F>
bool for_each_item(PyObject* seq, const char* what, F&& item) {
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) {
    type_error(what, "a sequence", seq);
    return false;
  }
  Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  while (Ref next{PyIter_Next(it.get())}) {
    if (!item(next.get())) return false;
  }
  return !PyErr_Occurred();
}

// A list of texts where None stands for no value.
std::optional<std::vector<std::string>> texts_of(PyObject* seq, const char* what) {
  std::vector<std::string> out;
  const bool ok = for_each_item(seq, what, [&](PyObject* item) {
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

std::optional<std::vector<uint64_t>> counts_of(PyObject* seq, const char* what) {
  std::vector<uint64_t> out;
  const bool ok = for_each_item(seq, what, [&](PyObject* item) {
    auto v = to_u64(item, what);
    if (v) out.push_back(*v);
    return v.has_value();
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::optional<double>>> ratios_of(PyObject* seq, const char* what) {
  std::vector<std::optional<double>> out;
  const bool ok = for_each_item(seq, what, [&](PyObject* item) {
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
  PyObject* value = optional_key(columns, key);
  if (!value) return !PyErr_Occurred();
  auto items = decode(value, key);
  if (!items) return false;
  if (items->size() != rows.size()) {
    return fail_with(EngineError::message("the column '" + std::string(key) + "' has " +
                                          std::to_string(items->size()) + " items, expected " +
                                          std::to_string(rows.size())));
  }
  for (size_t i = 0; i < rows.size(); ++i) assign(rows[i], std::move((*items)[i]));
  return true;
}

bool read_template_columns(PyObject* data, const char* key, std::vector<TemplateRow>& rows) {
  PyObject* columns = required_key(data, key);
  if (!columns || !check_dict(columns, key)) return false;
  const Ref hold = Ref::borrow(columns);  // see required_key
  PyObject* texts_value = required_key(columns, "texts");
  if (!texts_value) return false;
  auto texts = texts_of(texts_value, "texts");
  if (!texts) return false;
  rows.resize(texts->size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i].text = std::move((*texts)[i]);
  return read_column(columns, "ids", rows, texts_of, [](TemplateRow& r, std::string v) { r.id = std::move(v); }) &&
         read_column(columns, "levels", rows, texts_of,
                     [](TemplateRow& r, std::string v) { r.level = report::parse_level(v); }) &&
         read_column(columns, "before", rows, counts_of, [](TemplateRow& r, uint64_t v) { r.before = v; }) &&
         read_column(columns, "after", rows, counts_of, [](TemplateRow& r, uint64_t v) { r.after = v; }) &&
         read_column(columns, "ratios", rows, ratios_of,
                     [](TemplateRow& r, std::optional<double> v) { r.ratio = v; }) &&
         read_column(columns, "first", rows, texts_of,
                     [](TemplateRow& r, std::string v) { r.first = std::move(v); }) &&
         read_column(columns, "last", rows, texts_of, [](TemplateRow& r, std::string v) { r.last = std::move(v); });
}

bool read_u64(PyObject* dict, const char* key, uint64_t& out) {
  PyObject* value = required_key(dict, key);
  if (!value) return false;
  auto v = to_u64(value, key);
  if (v) out = *v;
  return v.has_value();
}

bool read_run(PyObject* data, const char* key, report::RunSummary& run) {
  PyObject* dict = required_key(data, key);
  if (!dict || !check_dict(dict, key)) return false;
  const Ref hold = Ref::borrow(dict);  // see required_key
  PyObject* name = required_key(dict, "name");
  if (!name) return false;
  auto text = to_str(name, "name");
  if (!text) return false;
  run.name = std::move(*text);
  if (!read_u64(dict, "records", run.records)) return false;
  PyObject* unparsed = optional_key(dict, "unparsed");
  if (!unparsed) return !PyErr_Occurred();
  auto v = to_u64(unparsed, "unparsed");
  if (v) run.unparsed = *v;
  return v.has_value();
}

bool read_levels(PyObject* data, std::vector<report::LevelCount>& levels) {
  PyObject* value = required_key(data, "levels");
  if (!value) return false;
  return for_each_item(value, "levels", [&](PyObject* pair) {
    if (PyUnicode_Check(pair) || !PySequence_Check(pair) || PySequence_Size(pair) != 2) {
      PyErr_Clear();
      type_error("levels items", "(str, int) pairs", pair);
      return false;
    }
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
}

bool read_limit(PyObject* options, const char* key, uint64_t& out) { return read_u64(options, key, out); }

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
    if (!read_u64(options, "top", opts.top)) return nullptr;
    auto kind = report::parse_report_kind(*name);
    if (!kind) {
      raise_engine_error(kind.error());
      return nullptr;
    }
    if (*kind == report::ReportKind::ChatMessage && !read_limit(options, "max_chars", opts.max_chars)) return nullptr;
    if (*kind == report::ReportKind::GithubSummary && !read_limit(options, "max_bytes", opts.max_bytes))
      return nullptr;

    PyObject* kind_value = required_key(data, "kind");
    if (!kind_value) return nullptr;
    auto result_kind = to_str(kind_value, "kind");
    if (!result_kind) return nullptr;
    std::vector<std::string> warnings;
    PyObject* warnings_value = optional_key(data, "warnings");
    if (warnings_value) {
      auto list = to_str_list(warnings_value, "warnings");
      if (!list) return nullptr;
      warnings = std::move(*list);
    } else if (PyErr_Occurred()) {
      return nullptr;
    }

    report::ReportData report_data;
    if (*result_kind == "diff") {
      report::DiffReport diff;
      if (!read_run(data, "before", diff.before) || !read_run(data, "after", diff.after) ||
          !read_template_columns(data, "new", diff.added) || !read_template_columns(data, "changed", diff.changed) ||
          !read_template_columns(data, "disappeared", diff.disappeared) ||
          !read_u64(data, "unchanged", diff.unchanged))
        return nullptr;
      diff.warnings = std::move(warnings);
      report_data = std::move(diff);
    } else if (*result_kind == "analysis") {
      report::AnalysisReport analysis;
      if (!read_run(data, "run", analysis.run) || !read_template_columns(data, "templates", analysis.templates) ||
          !read_levels(data, analysis.levels))
        return nullptr;
      analysis.warnings = std::move(warnings);
      report_data = std::move(analysis);
    } else {
      raise_engine_error(EngineError::message("unknown kind of result " + report::quote_literal(*result_kind)));
      return nullptr;
    }

    std::optional<Result<std::string>> text;
    {
      GilRelease unlocked;
      text.emplace(report::render(*kind, report_data, opts));
    }
    if (!*text) {
      raise_engine_error(text->error());
      return nullptr;
    }
    return str_of(text->value()).release();
  });
}

PyMethodDef kRenderReportDef = {
    "render_report", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render_report)),
    METH_VARARGS | METH_KEYWORDS,
    "render_report(report, data, options)\n--\n\n"
    "Renders a pipeline report (`github-summary`, `junit`, `chat-message` or `prometheus`) of a result given as "
    "columns\n(`docs/ALGORITHM.md` section 12). `options` holds `top` and, for `github-summary` and "
    "`chat-message`, the size limit\n`max_bytes` or `max_chars`. The text equals the one of the pure-Python "
    "reporter of the same name."};

}  // namespace

int add_render_report(PyObject* module) { return add_function(module, &kRenderReportDef); }

}  // namespace tessera::py
