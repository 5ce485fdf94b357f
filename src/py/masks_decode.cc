/*
 * Turns Python dicts into MaskRule values, one dict at a time or for every item of an iterable,
 * and stops at the first bad item with a Python exception set.
 */
#include "py/masks_decode.hpp"

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tessera::py {

std::optional<MaskRule> decode_mask_rule(PyObject* item) {
  if (!check_dict(item, "mask rule")) return std::nullopt;
  MaskRule rule;

  // The name is read first because the unknown-check message quotes it.
  if (!read_required(item, "name", rule.name)) return std::nullopt;

  std::optional<std::string> check;
  if (!read_optional(item, "check", check)) return std::nullopt;
  if (check) {
    if (*check == "luhn") {
      rule.check = MaskCheck::Luhn;
    } else if (*check == "iban") {
      rule.check = MaskCheck::Iban;
    } else {
      raise_engine_error(EngineError::message("mask rule '" + rule.name + "': unknown check '" + *check + "'"));
      return std::nullopt;
    }
  }

  if (!read_required(item, "pattern", rule.pattern) || !read_required(item, "token", rule.token) ||
      !read_required(item, "ascii", rule.ascii))
    return std::nullopt;
  return rule;
}

std::optional<std::vector<MaskRule>> decode_masks(PyObject* masks) {
  Ref it(PyObject_GetIter(masks));
  if (!it) return std::nullopt;
  std::vector<MaskRule> rules;
  while (Ref item{PyIter_Next(it.get())}) {
    auto rule = decode_mask_rule(item.get());
    if (!rule) return std::nullopt;
    rules.push_back(std::move(*rule));
  }
  // PyIter_Next returns null both at the end and on an iteration error; only the latter leaves an
  // error set.
  if (PyErr_Occurred()) return std::nullopt;
  return rules;
}

}  // namespace tessera::py
