// default_masks() and the NativeMasker class: the masker of a mining configuration,
// for the Python side's direct use. A NativeMasker holds only its compiled Masker,
// which is immutable, so mask_many runs without a lock and without the interpreter
// lock, from any number of threads at once.
#include <memory>
#include <string>
#include <vector>

#include "core/default_masks.hpp"
#include "core/masker.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/masks_decode.hpp"
#include "py/module.hpp"

namespace tessera::py {
namespace {

void texts_type_error(PyObject* offending) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(offending)), "__name__"));
  if (!name) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "texts must be a sequence of str");
    return;
  }
  PyErr_Format(PyExc_TypeError, "texts must be a sequence of str, not %S", name.get());
}

// default_masks(): the six default rules in request form.
PyObject* default_masks(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    auto rules = default_rules();
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const MaskRule& r : rules) {
      Ref d(PyDict_New());
      if (!d) return nullptr;
      Ref name = str_of(r.name), pattern = str_of(r.pattern), token = str_of(r.token);
      if (!name || !pattern || !token) return nullptr;
      const char* check = !r.check ? nullptr : *r.check == MaskCheck::Luhn ? "luhn" : "iban";
      Ref check_obj(check ? PyUnicode_FromString(check) : Py_NewRef(Py_None));
      if (!check_obj) return nullptr;
      if (PyDict_SetItemString(d.get(), "name", name.get()) < 0 ||
          PyDict_SetItemString(d.get(), "pattern", pattern.get()) < 0 ||
          PyDict_SetItemString(d.get(), "token", token.get()) < 0 ||
          PyDict_SetItemString(d.get(), "ascii", r.ascii ? Py_True : Py_False) < 0 ||
          PyDict_SetItemString(d.get(), "check", check_obj.get()) < 0 || PyList_Append(list.get(), d.get()) < 0)
        return nullptr;
    }
    return list.release();
  });
}

PyMethodDef kDefaultMasksDef = {"default_masks", default_masks, METH_NOARGS,
                                "default_masks()\n--\n\nReturns the default mask rules as a list of dicts."};

struct MaskerObject {
  PyObject_HEAD
  Masker* masker;  // owned; set by tp_new, never changed afterwards
};

Masker& masker_of(PyObject* self) { return *reinterpret_cast<MaskerObject*>(self)->masker; }

PyObject* masker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"masks", nullptr};
    PyObject* masks = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:NativeMasker", const_cast<char**>(kKeywords), &masks))
      return nullptr;
    auto rules = decode_masks(masks);
    if (!rules) return nullptr;
    std::optional<Result<Masker>> compiled;
    {
      GilRelease release;
      compiled.emplace(Masker::compile(*rules));
    }
    if (!compiled->ok()) {
      raise_engine_error(compiled->error());
      return nullptr;
    }
    auto owned = std::make_unique<Masker>(std::move(**compiled));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<MaskerObject*>(self)->masker = owned.release();
    return self;
  });
}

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
    if (PyUnicode_Check(texts) || !PySequence_Check(texts)) {
      texts_type_error(texts);
      return nullptr;
    }
    Ref it(PyObject_GetIter(texts));
    if (!it) return nullptr;
    std::vector<Ref> keep;
    std::vector<std::string_view> views;
    while (Ref item{PyIter_Next(it.get())}) {
      if (!PyUnicode_Check(item.get())) {
        texts_type_error(item.get());
        return nullptr;
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item.get(), &size);
      if (!data) return nullptr;
      views.emplace_back(data, static_cast<size_t>(size));
      keep.push_back(std::move(item));
    }
    if (PyErr_Occurred()) return nullptr;

    // All results in one buffer, cut at `ends`.
    std::string all, one;
    std::vector<size_t> ends;
    ends.reserve(views.size());
    {
      GilRelease release;
      const Masker& m = masker_of(self);
      for (std::string_view text : views) {
        m.mask(text, one);
        all += one;
        ends.push_back(all.size());
      }
    }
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

PyObject* first_layer_is_gated(PyObject* self, PyObject*) {
  return PyBool_FromLong(masker_of(self).first_layer_is_gated());
}

PyMethodDef kMaskerMethods[] = {
    {"mask_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mask_many)),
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

int add_default_masks(PyObject* module) { return add_function(module, &kDefaultMasksDef); }

int add_native_masker(PyObject* module) {
  Ref type(PyType_FromSpec(&kMaskerSpec));
  if (!type) return -1;
  return PyModule_AddObjectRef(module, "NativeMasker", type.get());
}

}  // namespace tessera::py
