// Laying out an EngineResult as the result dict: fixed key orders, optional keys
// absent rather than None, template columns as parallel lists, engine bytes decoded
// as UTF-8 with U+FFFD. Needs the interpreter lock.
#pragma once

#include <vector>

#include "engine/result.hpp"
#include "py/ref.hpp"

namespace tessera::py {

// The result dict, or a null Ref with the Python error set (memory exhausted).
Ref encode_result(const EngineResult& result);

// The template columns dict (`ids`, `texts`, `runs`) with `run_count` per-run dicts.
// The columns a request asked for beyond the standard ones: places (with the str of
// each plan item's path, which a place's item indexes) and timelines (bucket width
// in seconds, 0 for none).
struct EncodeOptions {
  const std::vector<Ref>* paths = nullptr;
  uint64_t timeline_s = 0;
};

Ref encode_templates(const std::vector<FrozenTemplate>& templates, size_t run_count,
                     const EncodeOptions& options = {});

// The list of the six level names in severity order.
Ref level_names();

}  // namespace tessera::py
