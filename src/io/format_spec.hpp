// LogFormatSpec: the log format as a request gives it, before compilation. The
// Python boundary decodes it from the request's `format` dict; compile_format
// (io/format.hpp) checks it and turns it into a CompiledFormat.
//
// Plain value; copy and move freely.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/level.hpp"

namespace tessera {

enum class FormatKind { Plain, Regex, Json };

struct LogFormatSpec {
  FormatKind kind = FormatKind::Plain;
  // plain: the expression that marks the first line of a record.
  std::optional<std::string> record_start;
  // regex: the expression and the names of its groups.
  std::string pattern;
  std::optional<std::string> message_group;
  std::optional<std::string> time_group;
  std::optional<std::string> level_group;
  // Named groups whose values stand in front of the message, each followed by a
  // space, so that a header field (the program, the logger) is part of what is
  // mined: `su` and `sshd` saying the same words give two templates.
  std::vector<std::string> key_groups;
  // json: member names tried in order.
  std::vector<std::string> message_keys;
  std::vector<std::string> time_keys;
  std::vector<std::string> level_keys;
  bool join_unterminated = false;
  // every kind
  std::optional<std::string> ts_format;
  // The instant (microseconds) that completes `ts_format` times without a year
  // (TimestampPattern::set_reference): the caller gives the sources' modification
  // time.
  std::optional<int64_t> year_reference;
  // Level words of this format (alias, level), read before the built-in words
  // (level_of): Redis' marks, a site's own severities.
  std::vector<std::pair<std::string, Level>> level_aliases;
  bool multiline = false;
};

}  // namespace tessera
