#include "py/masks_decode.hpp"

#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tessera::py {

std::optional<MaskRule> decode_mask_rule(PyObject* item) {
  if (!check_dict(item, "mask rule")) return std::nullopt;
  MaskRule rule;

  PyObject* v = required_key(item, "name");
  if (!v) return std::nullopt;
  auto name = to_str(v, "name");
  if (!name) return std::nullopt;
  rule.name = std::move(*name);

  v = optional_key(item, "check");
  if (v) {
    auto word = to_str(v, "check");
    if (!word) return std::nullopt;
    if (*word == "luhn") {
      rule.check = MaskCheck::Luhn;
    } else if (*word == "iban") {
      rule.check = MaskCheck::Iban;
    } else {
      raise_engine_error(EngineError::message("mask rule '" + rule.name + "': unknown check '" + *word + "'"));
      return std::nullopt;
    }
  } else if (PyErr_Occurred()) {
    return std::nullopt;
  }

  v = required_key(item, "pattern");
  if (!v) return std::nullopt;
  auto pattern = to_str(v, "pattern");
  if (!pattern) return std::nullopt;
  rule.pattern = std::move(*pattern);

  v = required_key(item, "token");
  if (!v) return std::nullopt;
  auto token = to_str(v, "token");
  if (!token) return std::nullopt;
  rule.token = std::move(*token);

  v = required_key(item, "ascii");
  if (!v) return std::nullopt;
  auto ascii = to_bool(v, "ascii");
  if (!ascii) return std::nullopt;
  rule.ascii = *ascii;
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
  if (PyErr_Occurred()) return std::nullopt;
  return rules;
}

}  // namespace tessera::py
