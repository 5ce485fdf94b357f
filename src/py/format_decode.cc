/*
 * Fills a LogFormatSpec from the request's format dict by calling read_required and read_optional
 * for each field; the type of each field selects its Converter. level_aliases alone needs a custom
 * decoder, which walks the dict and resolves every name with level_named. An unknown kind or level
 * becomes an EngineError, so Python sees the module's own exception type.
 */
#include "py/format_decode.hpp"

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tessera::py {

namespace {

// `level_aliases`: alias -> level name, in the dict's order.
std::optional<std::vector<std::pair<std::string, Level>>> to_level_aliases(PyObject* o, const char* what) {
  if (!check_dict(o, what)) return std::nullopt;
  std::vector<std::pair<std::string, Level>> out;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // The key and value are borrowed from the dict. A non-str key such as 3 gives "level alias must
  // be str, not int".
  while (PyDict_Next(o, &pos, &key, &value)) {
    auto alias = to_str(key, "level alias");
    if (!alias) return std::nullopt;
    auto name = to_str(value, "level name");
    if (!name) return std::nullopt;
    const std::optional<Level> level = level_named(*name);
    if (!level) {
      // For example, {"W": "NOPE"} gives "level alias 'W': unknown level 'NOPE'".
      raise_engine_error(EngineError::message("level alias '" + *alias + "': unknown level '" + *name + "'"));
      return std::nullopt;
    }
    out.emplace_back(std::move(*alias), *level);
  }
  return out;
}

}  // namespace

std::optional<LogFormatSpec> decode_format(PyObject* format) {
  if (!check_dict(format, "format")) return std::nullopt;
  LogFormatSpec format_spec;
  std::string kind;
  // kind is read first because it decides which keys are read after it, and it must be a str.
  if (!read_required(format, "kind", kind)) return std::nullopt;
  if (kind == "plain") {
    format_spec.kind = FormatKind::Plain;
    if (!read_optional(format, "record_start", format_spec.record_start)) return std::nullopt;
  } else if (kind == "regex") {
    format_spec.kind = FormatKind::Regex;
    if (!read_required(format, "pattern", format_spec.pattern) ||
        !read_optional(format, "message_group", format_spec.message_group) ||
        !read_optional(format, "time_group", format_spec.time_group) ||
        !read_optional(format, "level_group", format_spec.level_group) ||
        !read_optional(format, "key_groups", format_spec.key_groups))
      return std::nullopt;
  } else if (kind == "json") {
    format_spec.kind = FormatKind::Json;
    // Every json key is required, and join_unterminated goes through to_bool, so 1 is refused.
    if (!read_required(format, "message_keys", format_spec.message_keys) ||
        !read_required(format, "time_keys", format_spec.time_keys) ||
        !read_required(format, "level_keys", format_spec.level_keys) ||
        !read_required(format, "join_unterminated", format_spec.join_unterminated))
      return std::nullopt;
  } else {
    // For example, kind "csv" gives "unknown format kind 'csv'".
    raise_engine_error(EngineError::message("unknown format kind '" + kind + "'"));
    return std::nullopt;
  }
  // These shared keys are read only after the kind's own keys, so an error in those is reported
  // first. Because || stops at the first failure, exactly one exception is set.
  if (!read_optional(format, "ts_format", format_spec.ts_format) ||
      !read_optional(format, "year_reference", format_spec.year_reference) ||
      !read_optional(format, "level_aliases", format_spec.level_aliases, to_level_aliases) ||
      !read_required(format, "multiline", format_spec.multiline))
    return std::nullopt;
  return format_spec;
}

}  // namespace tessera::py
