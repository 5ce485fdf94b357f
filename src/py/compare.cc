// The run-comparison functions of the module: `match_templates` (a matcher alone)
// and `compare_runs` (the classification of two runs). Both decode their column
// arguments into plain vectors with the interpreter lock held, then match and
// classify without it.
#include <optional>
#include <string>
#include <vector>

#include "core/compare/classify.hpp"
#include "core/compare/matcher.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"

namespace tessera::py {
namespace {

using compare::Rule;
using compare::TemplatePair;

// None, or a sequence of (left, right) pairs of str (tuples, or lists of two).
bool to_rules(PyObject* o, std::optional<std::vector<Rule>>& out) {
  // None leaves out empty, so the caller's default applies.
  if (o == Py_None) return true;
  std::vector<Rule> rules;
  // Each item must be a tuple or a list whose two entries convert to str. Any other item, or an
  // item of a different length, raises TypeError and stops the walk.
  const bool ok = for_each_item(o, "rules", "a list of (left, right) tuples", [&](PyObject* item) {
    if (!PyTuple_Check(item) && !PyList_Check(item)) {
      raise_type_error("a rule", "a (left, right) tuple", item);
      return false;
    }
    auto sides = to_str_list(item, "a rule");
    if (!sides) return false;
    if (sides->size() != 2) {
      PyErr_Format(PyExc_TypeError, "a rule must be a (left, right) tuple, not one of %zu items", sides->size());
      return false;
    }
    rules.emplace_back(std::move((*sides)[0]), std::move((*sides)[1]));
    return true;
  });
  if (!ok) return false;
  // out is assigned only after every item converted, so a failure leaves it untouched.
  out = std::move(rules);
  return true;
}

// The same rule as to_rules: None leaves out empty, and a value that is not a float raises and
// returns false.
bool to_threshold(PyObject* o, std::optional<double>& out) {
  if (o == Py_None) return true;
  auto v = to_f64(o, "threshold");
  if (!v) return false;
  out = *v;
  return true;
}

// The list is sized up front and filled slot by slot. On a failed conversion the empty Ref is
// returned and the partly filled list is dropped with its Ref.
Ref int_list(const std::vector<uint32_t>& values) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return list;
  for (size_t k = 0; k < values.size(); ++k) {
    PyObject* v = PyLong_FromUnsignedLong(values[k]);
    if (!v) return Ref();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), v);  // steals v
  }
  return list;
}

// Views into texts; texts must outlive them. In match_templates, before and after stay alive until
// run_unlocked returns.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// (new, disappeared, changed, unchanged) of compare_runs.
PyObject* encode_classification(const compare::Classification& c) {
  // Each part is built in turn, and the first failure returns null with its Python error set. The
  // Refs already made are released on the way out.
  Ref new_list = int_list(c.new_templates);
  if (!new_list) return nullptr;
  Ref disappeared = int_list(c.disappeared);
  if (!disappeared) return nullptr;
  Ref changed(PyList_New(static_cast<Py_ssize_t>(c.changed.size())));
  if (!changed) return nullptr;
  for (size_t k = 0; k < c.changed.size(); ++k) {
    const auto& t = c.changed[k];
    // A changed template without a ratio carries None in its last slot.
    Ref ratio_value = t.ratio ? f64_of(*t.ratio) : none_of();
    if (!ratio_value) return nullptr;
    // The format builds (before, after, before_share, after_share, ratio). "O" adds its own
    // reference, so ratio_value's Ref can still drop its copy.
    PyObject* item = Py_BuildValue("(kkddO)", static_cast<unsigned long>(t.before),
                                   static_cast<unsigned long>(t.after), t.before_share, t.after_share,
                                   ratio_value.get());
    if (!item) return nullptr;
    PyList_SetItem(changed.get(), static_cast<Py_ssize_t>(k), item);
  }
  Ref unchanged = u64_of(c.unchanged);
  if (!unchanged) return nullptr;
  // PyTuple_Pack takes new references to the four parts, and the local Refs release theirs.
  return PyTuple_Pack(4, new_list.get(), disappeared.get(), changed.get(), unchanged.get());
}

// kind, before and after are required; threshold and rules default to None. All arguments are
// converted with the lock held, before any matching.
PyObject* match_templates(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"kind", "before", "after", "threshold", "rules", nullptr};
    PyObject *kind_o, *before_o, *after_o, *threshold_o = Py_None, *rules_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OO:match_templates", const_cast<char**>(kKeywords), &kind_o,
                                     &before_o, &after_o, &threshold_o, &rules_o))
      return nullptr;
    auto kind = to_str(kind_o, "kind");
    if (!kind) return nullptr;
    auto before = to_str_list(before_o, "before");
    if (!before) return nullptr;
    auto after = to_str_list(after_o, "after");
    if (!after) return nullptr;
    std::optional<double> threshold;
    std::optional<std::vector<Rule>> rules;
    if (!to_threshold(threshold_o, threshold) || !to_rules(rules_o, rules)) return nullptr;

    // The matcher is built inside the unlocked work, so a kind name or parameters that from_name
    // rejects come back as an error Result, not as a Python exception raised here.
    auto pair_up = [&]() -> Result<std::vector<TemplatePair>> {
      TESSERA_TRY_ASSIGN(const compare::Matcher matcher,
                         compare::Matcher::from_name(*kind, threshold, std::move(rules)));
      return matcher.match(views(*before), views(*after));
    };
    // On success each pair becomes a (before index, after index) tuple of ints, in the order the
    // matcher returned them.
    return run_unlocked(pair_up, [](const std::vector<TemplatePair>& pairs) -> PyObject* {
      Ref list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
      if (!list) return nullptr;
      for (size_t k = 0; k < pairs.size(); ++k) {
        PyObject* pair = Py_BuildValue("(kk)", static_cast<unsigned long>(pairs[k].before),
                                       static_cast<unsigned long>(pairs[k].after));
        if (!pair) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(k), pair);
      }
      return list.release();
    });
  });
}

// The first ten arguments are required. The counts lists are read as unsigned 64-bit values and
// ratio as a float.
PyObject* compare_runs(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"before_texts", "before_counts", "before_total", "after_texts",
                                      "after_counts", "after_total",   "ratio",        "min_count",
                                      "min_new_count", "matcher",      "threshold",    "rules",
                                      nullptr};
    PyObject *before_texts_o, *before_counts_o, *before_total_o, *after_texts_o, *after_counts_o, *after_total_o,
        *ratio_o, *min_count_o, *min_new_count_o, *matcher_o, *threshold_o = Py_None, *rules_o = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOO|OO:compare_runs", const_cast<char**>(kKeywords),
                                     &before_texts_o, &before_counts_o, &before_total_o, &after_texts_o,
                                     &after_counts_o, &after_total_o, &ratio_o, &min_count_o, &min_new_count_o,
                                     &matcher_o, &threshold_o, &rules_o))
      return nullptr;
    auto before_texts = to_str_list(before_texts_o, "before_texts");
    if (!before_texts) return nullptr;
    auto before_counts = to_u64_list(before_counts_o, "before_counts");
    if (!before_counts) return nullptr;
    auto before_total = to_u64(before_total_o, "before_total");
    if (!before_total) return nullptr;
    auto after_texts = to_str_list(after_texts_o, "after_texts");
    if (!after_texts) return nullptr;
    auto after_counts = to_u64_list(after_counts_o, "after_counts");
    if (!after_counts) return nullptr;
    auto after_total = to_u64(after_total_o, "after_total");
    if (!after_total) return nullptr;
    auto ratio = to_f64(ratio_o, "ratio");
    if (!ratio) return nullptr;
    auto min_count = to_u64(min_count_o, "min_count");
    if (!min_count) return nullptr;
    auto min_new_count = to_u64(min_new_count_o, "min_new_count");
    if (!min_new_count) return nullptr;
    auto matcher = to_str(matcher_o, "matcher");
    if (!matcher) return nullptr;
    // Settings are filled in declaration order: ratio, min_count, min_new_count, and the matcher
    // name moved in. Threshold and rules start empty and are set by the converters on the next
    // line only when given.
    compare::ClassifySettings settings{*ratio, *min_count, *min_new_count, std::move(*matcher), {}, {}};
    if (!to_threshold(threshold_o, settings.threshold) || !to_rules(rules_o, settings.rules)) return nullptr;

    // Each run is its texts, their counts, and its total, taken from the converted locals. These
    // stay alive until classify_runs returns.
    const compare::RunColumns before{*before_texts, *before_counts, *before_total};
    const compare::RunColumns after{*after_texts, *after_counts, *after_total};
    // Classification runs without the interpreter lock. On success encode_classification turns the
    // result into the four-item tuple.
    return run_unlocked([&] { return compare::classify_runs(before, after, settings); }, encode_classification);
  });
}

PyMethodDef kMatchTemplatesDef = {
    "match_templates", as_method(match_templates),
    METH_VARARGS | METH_KEYWORDS,
    "match_templates(kind, before, after, threshold=None, rules=None)\n--\n\n"
    "Pairs templates that exist in one run only.\n\n"
    "`kind` is a matcher name of [`tessera_core::Matcher::from_name`]; `threshold` and `rules` (a list of\n"
    "`(left, right)` template texts) are the parameters that the matcher needs. Returns `(before index, after index)`\n"
    "pairs."};

PyMethodDef kCompareRunsDef = {
    "compare_runs", as_method(compare_runs),
    METH_VARARGS | METH_KEYWORDS,
    "compare_runs(before_texts, before_counts, before_total, after_texts, after_counts, after_total, ratio, "
    "min_count, min_new_count, matcher, threshold=None, rules=None)\n--\n\n"
    "Splits the templates of two runs into new, disappeared, changed and unchanged (`docs/ALGORITHM.md` "
    "\xc2\xa7"
    "11).\n\n"
    "`matcher` is a matcher name of [`tessera_core::Matcher::from_name`]. Returns `(new, disappeared, changed,\n"
    "unchanged)`: indices into the passed columns, and for every changed template `(before index, after index, "
    "before\n"
    "share, after share, ratio or None)`, each list sorted most significant first."};

}  // namespace

// Registration helpers that return add_function's status.
int add_match_templates(PyObject* module) { return add_function(module, &kMatchTemplatesDef); }
int add_compare_runs(PyObject* module) { return add_function(module, &kCompareRunsDef); }

}  // namespace tessera::py
