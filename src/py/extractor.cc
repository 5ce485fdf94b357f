// The NativeExtractor class: the compiled masks and delimiters of a mining
// configuration, giving the parameters of messages at the variable positions of a
// template. The object holds only its immutable Extractor, so extract runs without a
// lock and without the interpreter lock, from any number of threads at once.
#include <memory>
#include <string>
#include <vector>

#include "core/extractor.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/masks_decode.hpp"
#include "py/module.hpp"

namespace tessera::py {
namespace {

// The instance layout is the Python object header followed by the pointer. kExtractorSpec gives
// sizeof of this struct as the basic size.
struct ExtractorObject {
  PyObject_HEAD
  Extractor* extractor;  // owned; set by tp_new, never changed afterwards
};

// Valid for any object made by extractor_new, which sets the pointer before returning the object.
const Extractor& extractor_of(PyObject* self) { return *reinterpret_cast<ExtractorObject*>(self)->extractor; }

PyObject* extractor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"masks", "delimiters", nullptr};
    PyObject* masks = nullptr;
    PyObject* delimiters = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:NativeExtractor", const_cast<char**>(kKeywords), &masks,
                                     &delimiters))
      return nullptr;
    // Both conversions read Python objects, so they run while the interpreter lock is still held.
    auto rules = decode_masks(masks);
    if (!rules) return nullptr;
    auto delims = to_str(delimiters, "delimiters");
    if (!delims) return nullptr;
    // The first callable builds the Extractor and touches no Python object. The second takes the
    // built Extractor and wraps it in a new instance.
    return run_unlocked([&] { return Extractor::build(*rules, *delims); }, [&](Extractor& built) -> PyObject* {
      // The Extractor is moved to the heap before the instance is allocated, so if alloc fails,
      // owned frees it on return.
      auto owned = std::make_unique<Extractor>(std::move(built));
      // The alloc function is fetched from the type's slot because the type is built from a spec
      // at runtime.
      auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
      PyObject* self = alloc(type, 0);
      if (!self) return nullptr;
      // Ownership passes to the instance only after allocation has succeeded; from then on
      // extractor_dealloc deletes it.
      reinterpret_cast<ExtractorObject*>(self)->extractor = owned.release();
      return self;
    });
  });
}

void extractor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ExtractorObject*>(self)->extractor;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type holds a reference to its type, so it is released here. The type was
  // read before freeing because self is invalid afterwards.
  Py_DECREF(type);
}

PyObject* extract(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const char* kKeywords[] = {"template", "messages", nullptr};
    PyObject* template_obj = nullptr;
    PyObject* messages = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:extract", const_cast<char**>(kKeywords), &template_obj,
                                     &messages))
      return nullptr;
    auto text = to_str(template_obj, "template");
    if (!text) return nullptr;
    // messages_in keeps each str alive, so the views stay readable without the lock.
    auto messages_in = to_str_views(messages, "messages");
    if (!messages_in) return nullptr;
    const std::vector<std::string_view>& views = messages_in->views;

    // Every message's parameters in one list, cut at `ends`; a message that does not
    // fit has no end (SIZE_MAX).
    struct Extracted {
      std::vector<ParamSpan> all;
      std::vector<size_t> ends;
    };
    const Extractor& ex = extractor_of(self);
    const Extracted extracted = unlocked([&] {
      Extracted out;
      out.ends.reserve(views.size());
      // The tokens point into *text, which lives until the method returns.
      const std::vector<std::string_view> tokens = split_template(*text);
      // scratch and one are reused for every message instead of being allocated again each time.
      ExtractScratch scratch;
      std::vector<ParamSpan> one;
      for (std::string_view message : views) {
        // For example, three messages with 2 parameters, no fit, and 1 parameter give three spans
        // in all and ends of [2, SIZE_MAX, 3].
        if (!ex.extract(tokens, message, scratch, one)) {
          out.ends.push_back(SIZE_MAX);
          continue;
        }
        out.all.insert(out.all.end(), one.begin(), one.end());
        out.ends.push_back(out.all.size());
      }
      return out;
    });

    // The slots start out null. PyList_SetItem takes over the reference it is given, hence
    // release().
    Ref list(PyList_New(static_cast<Py_ssize_t>(views.size())));
    if (!list) return nullptr;
    size_t start = 0;
    for (size_t i = 0; i < views.size(); ++i) {
      const size_t end = extracted.ends[i];
      // start does not move for a message that did not fit. With ends [2, SIZE_MAX, 3], the third
      // message reads spans 2 and 3.
      if (end == SIZE_MAX) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), none_of().release());
        continue;
      }
      Ref params(PyList_New(static_cast<Py_ssize_t>(end - start)));
      if (!params) return nullptr;
      for (size_t k = start; k < end; ++k) {
        const ParamSpan& p = extracted.all[k];
        Ref position = u64_of(p.position);
        Ref name = str_of(ex.name(p.rule));
        // start and end are byte offsets into the message's UTF-8 text. str_of replaces invalid
        // bytes, so a cut inside a multi-byte character gives U+FFFD instead of an error.
        Ref value = str_of(views[i].substr(p.start, p.end - p.start));
        if (!position || !name || !value) return nullptr;
        // PyTuple_Pack takes its own references, so position, name and value release theirs when
        // they go out of scope.
        Ref tuple(PyTuple_Pack(3, position.get(), name.get(), value.get()));
        if (!tuple) return nullptr;
        PyList_SetItem(params.get(), static_cast<Py_ssize_t>(k - start), tuple.release());
      }
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), params.release());
      start = end;
    }
    return list.release();
  });
}

PyMethodDef kExtractorMethods[] = {
    {"extract", as_method(extract), METH_VARARGS | METH_KEYWORDS,
     "extract($self, template, messages)\n--\n\nGives, for every message, the parameters at the variable positions "
     "of `template` (its text, with its tokens\njoined by single spaces), or `None` for a message that does not fit "
     "it."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kExtractorSlots[] = {
    {Py_tp_doc, const_cast<char*>("NativeExtractor(masks, delimiters)\n--\n\nThe compiled masks and delimiters of a "
                                  "mining configuration.")},
    {Py_tp_new, reinterpret_cast<void*>(extractor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(extractor_dealloc)},
    {Py_tp_methods, kExtractorMethods},
    {0, nullptr},
};

// The flags do not include Py_TPFLAGS_BASETYPE, so NativeExtractor cannot be subclassed from
// Python.
PyType_Spec kExtractorSpec = {
    "tessera._core.NativeExtractor",
    sizeof(ExtractorObject),
    0,
    Py_TPFLAGS_DEFAULT,
    kExtractorSlots,
};

}  // namespace

int add_native_extractor(PyObject* module) {
  Ref type(PyType_FromSpec(&kExtractorSpec));
  if (!type) return -1;
  // PyModule_AddObjectRef does not take over the reference, so type drops its own after the module
  // holds one; the result is -1 on failure.
  return PyModule_AddObjectRef(module, "NativeExtractor", type.get());
}

}  // namespace tessera::py
