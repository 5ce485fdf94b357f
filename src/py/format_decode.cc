#include "py/format_decode.hpp"

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tessera::py {

std::optional<LogFormatSpec> decode_format(PyObject* format) {
  if (!check_dict(format, "format")) return std::nullopt;
  LogFormatSpec format_spec;
  std::string kind;
  if (!read_required(format, "kind", kind)) return std::nullopt;
  if (kind == "plain") {
    format_spec.kind = FormatKind::Plain;
    if (!read_optional(format, "record_start", format_spec.record_start)) return std::nullopt;
  } else if (kind == "regex") {
    format_spec.kind = FormatKind::Regex;
    if (!read_required(format, "pattern", format_spec.pattern) ||
        !read_optional(format, "message_group", format_spec.message_group) ||
        !read_optional(format, "time_group", format_spec.time_group) ||
        !read_optional(format, "level_group", format_spec.level_group))
      return std::nullopt;
  } else if (kind == "json") {
    format_spec.kind = FormatKind::Json;
    if (!read_required(format, "message_keys", format_spec.message_keys) ||
        !read_required(format, "time_keys", format_spec.time_keys) ||
        !read_required(format, "level_keys", format_spec.level_keys) ||
        !read_required(format, "join_unterminated", format_spec.join_unterminated))
      return std::nullopt;
  } else {
    raise_engine_error(EngineError::message("unknown format kind '" + kind + "'"));
    return std::nullopt;
  }
  if (!read_optional(format, "ts_format", format_spec.ts_format) ||
      !read_optional(format, "year_reference", format_spec.year_reference) ||
      !read_required(format, "multiline", format_spec.multiline))
    return std::nullopt;
  return format_spec;
}

}  // namespace tessera::py
