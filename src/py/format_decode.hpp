// Decoding the request's `format` dict into a LogFormatSpec. `kind` is read first
// and decides which keys follow: record_start (plain); pattern, message_group,
// time_group, level_group, key_groups (regex); message_keys, time_keys, level_keys,
// join_unterminated (json); then ts_format, year_reference, level_aliases and
// multiline for every kind. Decoding stops at the first failure.
//
// `level_aliases` is a dict of str to a level name ("TRACE" ... "FATAL"); another
// name is a CoreConfigError "level alias '{}': unknown level '{}'".
//
// Needs the interpreter lock.
#pragma once

#include <optional>

#include "io/format_spec.hpp"
#include "py/python.hpp"

namespace tessera::py {

// Returns the format_spec, or nothing with exactly one Python exception set: KeyError
// ("missing request key '{}'"), TypeError, or CoreConfigError ("unknown format kind
// '{}'"); a `format` that is not a dict is a TypeError naming "format". The caller
// holds a reference to `format` for the call.
std::optional<LogFormatSpec> decode_format(PyObject* format);

}  // namespace tessera::py
