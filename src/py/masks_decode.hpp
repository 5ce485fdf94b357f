// Decoding mask rules from Python: one rule dict, or the `masks` iterable of a
// request, of NativeMasker(masks) and NativeExtractor(masks, delimiters).
//
// Keys are read in the order name, check, pattern, token, ascii, and decoding stops
// at the first fault: KeyError "missing request key '{}'" for a missing key,
// TypeError for a value of the wrong type (a non-dict item included), and
// CoreConfigError "mask rule '{}': unknown check '{}'" for a check other than
// "luhn", "iban" or None. Needs the interpreter lock; keeps no reference.
#pragma once

#include <optional>
#include <vector>

#include "core/mask_rule.hpp"
#include "py/python.hpp"

namespace tessera::py {

// One rule from a dict; nullopt with a Python exception set on failure.
std::optional<MaskRule> decode_mask_rule(PyObject* item);

// Every rule of an iterable of dicts, in order; nullopt with a Python exception set
// on failure.
std::optional<std::vector<MaskRule>> decode_masks(PyObject* masks);

}  // namespace tessera::py
