#include "py/format_decode.hpp"

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tessera::py {

namespace {

// An optional str key: absent and None give nothing; false with an exception set.
bool optional_str(PyObject* dict, const char* key, std::optional<std::string>& out) {
  PyObject* v = optional_key(dict, key);
  if (!v) return !PyErr_Occurred();
  auto s = to_str(v, key);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool required_str(PyObject* dict, const char* key, std::string& out) {
  PyObject* v = required_key(dict, key);
  if (!v) return false;
  auto s = to_str(v, key);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

bool required_str_list(PyObject* dict, const char* key, std::vector<std::string>& out) {
  PyObject* v = required_key(dict, key);
  if (!v) return false;
  auto l = to_str_list(v, key);
  if (!l) return false;
  out = std::move(*l);
  return true;
}

bool required_bool(PyObject* dict, const char* key, bool& out) {
  PyObject* v = required_key(dict, key);
  if (!v) return false;
  auto b = to_bool(v, key);
  if (!b) return false;
  out = *b;
  return true;
}

}  // namespace

std::optional<LogFormatSpec> decode_format(PyObject* format) {
  const Ref hold = Ref::borrow(format);  // see required_key
  LogFormatSpec spec;
  std::string kind;
  if (!required_str(format, "kind", kind)) return std::nullopt;
  if (kind == "plain") {
    spec.kind = FormatKind::Plain;
    if (!optional_str(format, "record_start", spec.record_start)) return std::nullopt;
  } else if (kind == "regex") {
    spec.kind = FormatKind::Regex;
    if (!required_str(format, "pattern", spec.pattern) ||
        !optional_str(format, "message_group", spec.message_group) ||
        !optional_str(format, "time_group", spec.time_group) ||
        !optional_str(format, "level_group", spec.level_group))
      return std::nullopt;
  } else if (kind == "json") {
    spec.kind = FormatKind::Json;
    if (!required_str_list(format, "message_keys", spec.message_keys) ||
        !required_str_list(format, "time_keys", spec.time_keys) ||
        !required_str_list(format, "level_keys", spec.level_keys) ||
        !required_bool(format, "join_unterminated", spec.join_unterminated))
      return std::nullopt;
  } else {
    raise_engine_error(EngineError::message("unknown format kind '" + kind + "'"));
    return std::nullopt;
  }
  if (!optional_str(format, "ts_format", spec.ts_format) || !required_bool(format, "multiline", spec.multiline))
    return std::nullopt;
  return spec;
}

}  // namespace tessera::py
