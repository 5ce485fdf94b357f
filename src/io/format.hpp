// Log formats: how the text of a record yields its message, time and level.
// compile_format checks a LogFormatSpec once per call and produces an immutable
// CompiledFormat shared by every reader thread; parse_record and parse_json_piece
// read one record with the caller's ParseScratch (buffers and the JSON parser of
// one thread), so parsing allocates nothing once the scratch has grown.
//
// Kinds: "plain" (the record is the message), "regex" (a pattern with named groups
// cuts the first line; the rest of the record is appended to the message), "json"
// (one JSON object per record, members named by key lists).
//
// Regular expressions match the raw bytes; when one fails on a text that is not
// valid UTF-8 it is tried once more on the text decoded with U+FFFD replacement.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "io/format_spec.hpp"
#include "io/timestamp.hpp"

namespace tessera {

// How lines become records (io/assembly.hpp).
enum class AssemblyMode { SingleLine, MultiLine, JsonJoin };

// The bytes of one record and the length of its first line.
struct RecordText {
  std::string_view text;
  size_t first = 0;
};

// What a record yields. `message` is borrowed from the record text or from the
// ParseScratch used to parse it: valid until that scratch parses again.
struct ParsedRecord {
  std::string_view message;
  std::optional<int64_t> time;
  bool tz_aware = false;
  std::optional<Level> level;
  // JSON pieces only: the message is a string ending in a line feed, or is not a
  // string at all.
  bool terminated = false;
  // Set by record assembly: the index from 0 of the record's first line among the
  // lines its reader counted, and that line's offset in the decoded stream.
  uint64_t line = 0;
  uint64_t offset = 0;
};

// Compiled regular expression of a format (pattern or record_start); defined in
// io/format.cc over the regex front-end.
struct FormatRegex;

class CompiledFormat {
 public:
  CompiledFormat(CompiledFormat&&) noexcept;
  CompiledFormat& operator=(CompiledFormat&&) noexcept;
  ~CompiledFormat();

  FormatKind kind() const { return kind_; }
  AssemblyMode mode() const { return mode_; }
  bool multiline() const { return multiline_; }
  bool join_unterminated() const { return join_unterminated_; }
  const std::optional<TimestampPattern>& timestamp() const { return timestamp_; }
  const std::vector<std::string>& message_keys() const { return message_keys_; }
  const std::vector<std::string>& time_keys() const { return time_keys_; }
  const std::vector<std::string>& level_keys() const { return level_keys_; }
  // Internal: the compiled expression (pattern for regex, record_start for plain).
  const FormatRegex* regex() const { return regex_.get(); }
  // The level a level text names: the format's own aliases first (compared as
  // level_of compares, blanks trimmed and ASCII case ignored), then level_of.
  std::optional<Level> level_of(std::string_view text) const {
    if (level_aliases_.empty()) return ::tessera::level_of(text);
    return aliased_level(text);
  }

 private:
  friend Result<CompiledFormat> compile_format(const LogFormatSpec& format_spec);
  friend void drop_field_cutter(CompiledFormat& format);
  CompiledFormat() = default;
  std::optional<Level> aliased_level(std::string_view text) const;

  FormatKind kind_ = FormatKind::Plain;
  AssemblyMode mode_ = AssemblyMode::SingleLine;
  bool multiline_ = false;
  bool join_unterminated_ = false;
  std::optional<TimestampPattern> timestamp_;
  std::vector<std::string> message_keys_, time_keys_, level_keys_;
  std::unique_ptr<FormatRegex> regex_;
  // Trimmed, ASCII letters in lower case; no two equal.
  std::vector<std::pair<std::string, Level>> level_aliases_;
};

// Checks and compiles `format_spec`; failures are Format errors ("invalid format: {}").
Result<CompiledFormat> compile_format(const LogFormatSpec& format_spec);

// Per-thread working memory of parsing: output buffers, the UTF-8 fallback
// buffer, capture slots and the JSON parser. Not shareable between threads.
class ParseScratch {
 public:
  ParseScratch();
  ~ParseScratch();
  ParseScratch(ParseScratch&&) noexcept;
  ParseScratch& operator=(ParseScratch&&) noexcept;
  ParseScratch(const ParseScratch&) = delete;
  ParseScratch& operator=(const ParseScratch&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses one record. False: the record is unparsed (never an error).
bool parse_record(const CompiledFormat& format, RecordText record, ParseScratch& scratch,
                  ParsedRecord& out);

// Parses one line of JsonJoin mode as a piece: like parse_record for kind json, but
// the message string is left untouched and `terminated` is set. False: the line is
// not a usable piece.
bool parse_json_piece(const CompiledFormat& format, std::string_view line, ParseScratch& scratch,
                      ParsedRecord& out);

// MultiLine mode: whether `line` starts a record (record_start for plain, pattern
// for regex; matched anywhere in the line).
bool is_record_start(const CompiledFormat& format, std::string_view line, ParseScratch& scratch);

// For differential tests: whether the format's expression is read by the field
// cutter (io/field_cutter.hpp), and dropping the cutter so that RE2 alone decides.
bool has_field_cutter(const CompiledFormat& format);
void drop_field_cutter(CompiledFormat& format);

// The format's ts_format first (when configured), then the automatic form.
std::optional<Timestamp> parse_time(const CompiledFormat& format, std::string_view text);
// The same, reusing the memo's parse of a shared prefix (one memo per thread).
std::optional<Timestamp> parse_time(const CompiledFormat& format, std::string_view text, TimeMemo& memo);

}  // namespace tessera
