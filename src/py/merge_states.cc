// `merge_states`: merges saved states in order, as the chunked strategy merges the
// miners of its work items, and returns the merged templates (saving the merged state
// when the request names a file to save).
#include "engine/merge_states.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"
#include "py/request.hpp"
#include "py/result.hpp"

namespace tessera::py {
namespace {

// One entry of `examples`: None, or a dict of str template text -> str example.
std::optional<std::optional<StateExamples>> decode_examples(PyObject* entry) {
  // The two layers keep two outcomes apart: an empty inner optional stands for a None entry, while
  // an outer nullopt means a Python error is set.
  if (entry == Py_None) return std::optional<StateExamples>();
  if (!PyDict_Check(entry)) {
    raise_type_error("each entry of examples", "a dict of str texts to str examples, or None", entry);
    return std::nullopt;
  }
  StateExamples out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next yields borrowed key and value pointers. A key or value that is not a str stops the
  // loop with TypeError, and the partly built map is discarded.
  while (PyDict_Next(entry, &pos, &key, &value)) {
    auto text = to_str(key, "a template text of examples");
    if (!text) return std::nullopt;
    auto example = to_str(value, "an example of examples");
    if (!example) return std::nullopt;
    out.insert_or_assign(std::move(*text), std::move(*example));
  }
  return std::optional<StateExamples>(std::move(out));
}

// The || chain stops at the first failed step and returns an empty Ref, which releases the partial
// dict.
Ref encode_merged(const MergedStates& merged) {
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "templates", encode_templates(merged.templates, 1)) ||
      !set_item(d.get(), "overflowed", bool_of(merged.overflowed)) ||
      !set_item(d.get(), "wall_merge_s", f64_of(merged.merge_seconds)))
    return Ref();
  return d;
}

PyObject* py_merge_states(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kwlist[] = {"request", "paths", "examples", nullptr};
    PyObject* request = nullptr;
    PyObject* paths = nullptr;
    // Defaulting to None makes an omitted examples argument and an explicit None the same:
    // by_state stays empty.
    PyObject* examples = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:merge_states", const_cast<char**>(kwlist), &request,
                                     &paths, &examples))
      return nullptr;
    // request, paths and examples are all validated with the lock held, in that order, so a fault
    // in a later argument is reported only after the earlier ones pass.
    if (!check_dict(request, "request")) return nullptr;
    auto decoded = decode_request(request);
    if (!decoded) return nullptr;
    auto files = to_path_list(paths, "paths");
    if (!files) return nullptr;
    std::vector<std::optional<StateExamples>> by_state;
    if (examples != Py_None) {
      // The callback reports a failed entry by returning false, with the error already set by
      // decode_examples; entries that decode are appended in the order of examples.
      const bool ok = for_each_item(examples, "examples", "a sequence of dicts or None, one per state",
                                    [&](PyObject* entry) {
                                      auto one = decode_examples(entry);
                                      if (one) by_state.push_back(std::move(*one));
                                      return one.has_value();
                                    });
      if (!ok) return nullptr;
    }
    // Only merge_states runs without the interpreter lock; the merged templates are encoded once
    // it is held again.
    return run_unlocked([&] { return merge_states(*decoded, *files, by_state); },
                        [](MergedStates& merged) { return encode_merged(merged).release(); });
  });
}

PyMethodDef kMergeStatesDef = {
    "merge_states", as_method(py_merge_states),
    METH_VARARGS | METH_KEYWORDS,
    "merge_states(request, paths, examples=None)\n--\n\n"
    "Merges the saved states at `paths` in order, as the chunked strategy merges the miners of its work "
    "items, starting\nfrom the state the request loads, if any, and saving the merge where the request says. "
    "`examples`, when given,\nholds per state (the loaded one first) a dict of template text to example. "
    "Returns the merged `templates` (one run),\n`overflowed` and `wall_merge_s`."};

}  // namespace

int add_merge_states(PyObject* module) { return add_function(module, &kMergeStatesDef); }

}  // namespace tessera::py
