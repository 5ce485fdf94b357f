// default_masks() and the NativeMasker class: the masker of a mining configuration,
// for the Python side's direct use. A NativeMasker holds only its compiled Masker,
// which is immutable, so mask_many runs without a lock and without the interpreter
// lock, from any number of threads at once.
#include <memory>
#include <string>
#include <vector>

#include "core/default_masks.hpp"
#include "core/readable_masks.hpp"
#include "core/masker.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/masks_decode.hpp"
#include "py/module.hpp"

namespace tessera::py {
namespace {

// `rules` in request form: a list of dicts.
PyObject* rules_list(const std::vector<MaskRule>& rules) {
  // Wrapped in guarded because the METH_NOARGS functions below return its result directly, so a
  // C++ exception thrown while building the list becomes a Python exception. Each rule is appended
  // as soon as its dict is full, and on any failure the early return drops the partial list and
  // dict through their Refs.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const MaskRule& r : rules) {
      Ref d(PyDict_New());
      if (!d) return nullptr;
      // An absent check maps to None, Luhn to "luhn" and any other value to "iban". With the same
      // keys, these dicts are the form decode_mask_rule reads, so the list can be passed back as
      // masks.
      const char* check = !r.check ? nullptr : *r.check == MaskCheck::Luhn ? "luhn" : "iban";
      if (!set_item(d.get(), "name", str_of(r.name)) || !set_item(d.get(), "pattern", str_of(r.pattern)) ||
          !set_item(d.get(), "token", str_of(r.token)) || !set_item(d.get(), "ascii", bool_of(r.ascii)) ||
          !set_item(d.get(), "check", check ? Ref(PyUnicode_FromString(check)) : none_of()) ||
          !append_item(list.get(), std::move(d)))
        return nullptr;
    }
    return list.release();
  });
}

// default_masks(): the six default rules in request form.
PyObject* default_masks(PyObject*, PyObject*) { return rules_list(default_rules()); }

// readable_masks(): the readable rules in request form.
PyObject* readable_masks(PyObject*, PyObject*) { return rules_list(readable_rules()); }

PyMethodDef kDefaultMasksDef = {"default_masks", default_masks, METH_NOARGS,
                                "default_masks()\n--\n\nReturns the default mask rules as a list of dicts."};
PyMethodDef kReadableMasksDef = {
    "readable_masks", readable_masks, METH_NOARGS,
    "readable_masks()\n--\n\nReturns the readable mask rules as a list of dicts: variables kept whole as people read "
    "them\n(an address with its port, a URL, a date-time, a path, a duration with its unit), applied by a\nnative "
    "scanner when a rule list ends with them."};

// Instance memory comes from tp_alloc, on which no C++ constructor runs, so the Masker lives on
// the heap behind a pointer that masker_dealloc deletes.
struct MaskerObject {
  PyObject_HEAD
  Masker* masker;  // owned; set by tp_new, never changed afterwards
};

Masker& masker_of(PyObject* self) { return *reinterpret_cast<MaskerObject*>(self)->masker; }

// Decodes the rules with the lock held and compiles them without it; only the conversion step, run
// with the lock back, allocates the instance. If alloc fails, `owned` still holds the compiled
// Masker and frees it on return.
PyObject* masker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"masks", nullptr};
    PyObject* masks = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NativeMasker", const_cast<char**>(kKeywords), &masks))
      return nullptr;
    auto rules = decode_masks(masks);
    if (!rules) return nullptr;
    return run_unlocked([&] { return Masker::compile(*rules); }, [&](Masker& compiled) -> PyObject* {
      auto owned = std::make_unique<Masker>(std::move(compiled));
      auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
      PyObject* self = alloc(type, 0);
      if (!self) return nullptr;
      reinterpret_cast<MaskerObject*>(self)->masker = owned.release();
      return self;
    });
  });
}

// Instances of a type made by PyType_FromSpec hold a reference to their type, which is dropped
// last, after tp_free has released the memory.
void masker_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<MaskerObject*>(self)->masker;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* mask_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"texts", nullptr};
    PyObject* texts = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:mask_many", const_cast<char**>(kKeywords), &texts))
      return nullptr;
    // The texts are read in place: each str stays referenced while the lock is
    // released, and its UTF-8 form lives as long as the str.
    auto texts_in = to_str_views(texts, "texts");
    if (!texts_in) return nullptr;
    const std::vector<std::string_view>& views = texts_in->views;

    // All results in one buffer, cut at `ends`.
    struct Masked {
      std::string all;
      std::vector<size_t> ends;
    };
    // One output string is reused for every text; each result is appended to `all` and the new
    // size recorded. For texts that mask to "XY" and "", all is "XY" and ends is {2, 2}, which the
    // loop below slices into [0, 2) and [2, 2).
    const Masked masked = unlocked([&] {
      Masked out;
      out.ends.reserve(views.size());
      std::string one;
      const Masker& m = masker_of(self);
      for (std::string_view text : views) {
        m.mask(text, one);
        out.all += one;
        out.ends.push_back(out.all.size());
      }
      return out;
    });
    const std::string& all = masked.all;
    const std::vector<size_t>& ends = masked.ends;
    // The list is created at full size with empty slots. PyList_SetItem steals each new str, and
    // an early return releases the list with whatever slots were filled.
    Ref list(PyList_New(static_cast<Py_ssize_t>(views.size())));
    if (!list) return nullptr;
    size_t start = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      Ref s = str_of(std::string_view(all).substr(start, ends[i] - start));
      if (!s) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
      start = ends[i];
    }
    return list.release();
  });
}

// Runs with the interpreter lock held and without guarded; it only reads the compiled Masker.
PyObject* first_layer_is_gated(PyObject* self, PyObject*) {
  return PyBool_FromLong(masker_of(self).first_layer_is_gated());
}

PyMethodDef kMaskerMethods[] = {
    {"mask_many", as_method(mask_many),
     METH_VARARGS | METH_KEYWORDS, "mask_many($self, texts)\n--\n\nReturns each text with the rules applied."},
    {"first_layer_is_gated", first_layer_is_gated, METH_NOARGS,
     "first_layer_is_gated($self)\n--\n\nTells whether the first layer is gated: whether a text without the "
     "literals of its rules skips the regex engine."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kMaskerSlots[] = {
    {Py_tp_doc, const_cast<char*>("NativeMasker(masks)\n--\n\nThe compiled masking rules of a mining configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(masker_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(masker_dealloc)},
    {Py_tp_methods, kMaskerMethods},
    {0, nullptr},
};

PyType_Spec kMaskerSpec = {
    "tessera._core.NativeMasker",
    sizeof(MaskerObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kMaskerSlots,
};

}  // namespace

// readable_masks is added only after default_masks succeeded; either failure returns -1 with the
// Python error set.
int add_default_masks(PyObject* module) {
  return add_function(module, &kDefaultMasksDef) < 0 ? -1 : add_function(module, &kReadableMasksDef);
}

// PyModule_AddObjectRef adds its own reference, so the Ref drops the one from PyType_FromSpec on
// every path.
int add_native_masker(PyObject* module) {
  Ref type(PyType_FromSpec(&kMaskerSpec));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "NativeMasker", type.get());
}

}  // namespace tessera::py
