// `state_header`: reads a state file whole, verifies it (size limits, structure,
// checksum) as a load does, and returns its header. The Python side reads the saved
// log format through this, so that a damaged file is refused by the engine, in its
// own words, before any of its bytes are trusted.
#include "io/state/state_file.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/gil.hpp"
#include "py/module.hpp"

namespace tessera::py {
namespace {

Ref encode_header(const LoadedState& loaded) {
  const StateHeader& h = loaded.header;
  const MinerSnapshot& s = loaded.snapshot;
  Ref d(PyDict_New());
  if (!d || !set_item(d.get(), "schema_version", u64_of(h.schema_version)) ||
      !set_item(d.get(), "algo_version", u64_of(h.algo_version)) ||
      !set_item(d.get(), "contract", u64_of(h.contract)) ||
      !set_item(d.get(), "tessera_version", str_of(h.tessera_version)) ||
      !set_item(d.get(), "config_hash", str_of(h.config_hash)) || !set_item(d.get(), "masks", str_of(h.masks)) ||
      !set_item(d.get(), "format", str_of(h.format)) || !set_item(d.get(), "depth", u64_of(s.depth)) ||
      !set_item(d.get(), "threshold_micro", u64_of(s.threshold_micro)) ||
      !set_item(d.get(), "max_children", u64_of(s.max_children)) ||
      !set_item(d.get(), "max_templates", u64_of(s.max_templates)) ||
      !set_item(d.get(), "templates", u64_of(s.templates.size())) ||
      !set_item(d.get(), "overflow", u64_of(s.overflow.size())))
    return Ref();
  return d;
}

PyObject* py_state_header(PyObject*, PyObject* arg) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto path = to_path(arg, "path");
    if (!path) return nullptr;
    return run_unlocked([&] { return read_state_file(*path); },
                        [](LoadedState& loaded) { return encode_header(loaded).release(); });
  });
}

PyMethodDef kStateHeaderDef = {
    "state_header", py_state_header, METH_O,
    "state_header(path, /)\n--\n\n"
    "Reads and verifies the state file at `path` as a load does (limits, structure, checksum) and returns its "
    "header:\n`schema_version`, `algo_version`, `contract`, `tessera_version`, `config_hash`, `masks`, `format`, "
    "the miner's\n`depth`, `threshold_micro`, `max_children` and `max_templates`, and its counts of `templates` "
    "and `overflow`\ntemplates. Raises CoreStateError for a file that cannot be read or used."};

}  // namespace

int add_state_header(PyObject* module) { return add_function(module, &kStateHeaderDef); }

}  // namespace tessera::py
