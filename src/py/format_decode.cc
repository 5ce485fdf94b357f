#include "py/format_decode.hpp"

#include "core/error.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"

namespace tessera::py {

std::optional<LogFormatSpec> decode_format(PyObject* format) {
  const Ref hold = Ref::borrow(format);  // see required_key
  LogFormatSpec spec;
  std::string kind;
  if (!read_required(format, "kind", kind)) return std::nullopt;
  if (kind == "plain") {
    spec.kind = FormatKind::Plain;
    if (!read_optional(format, "record_start", spec.record_start)) return std::nullopt;
  } else if (kind == "regex") {
    spec.kind = FormatKind::Regex;
    if (!read_required(format, "pattern", spec.pattern) ||
        !read_optional(format, "message_group", spec.message_group) ||
        !read_optional(format, "time_group", spec.time_group) ||
        !read_optional(format, "level_group", spec.level_group))
      return std::nullopt;
  } else if (kind == "json") {
    spec.kind = FormatKind::Json;
    if (!read_required(format, "message_keys", spec.message_keys) ||
        !read_required(format, "time_keys", spec.time_keys) ||
        !read_required(format, "level_keys", spec.level_keys) ||
        !read_required(format, "join_unterminated", spec.join_unterminated))
      return std::nullopt;
  } else {
    raise_engine_error(EngineError::message("unknown format kind '" + kind + "'"));
    return std::nullopt;
  }
  if (!read_optional(format, "ts_format", spec.ts_format) || !read_required(format, "multiline", spec.multiline))
    return std::nullopt;
  return spec;
}

}  // namespace tessera::py
