// Record assembly: turns physical lines into records, parses them with the log
// format and hands the parsed records to a sink, counting `lines` and `unparsed`.
//
// Modes (fixed by the compiled format):
//   SingleLine  every non-blank line is a record;
//   MultiLine   a start line and the non-blank continuation lines after it;
//   JsonJoin    JSON pieces whose messages are joined until one ends in a line feed.
// Blank lines (only bytes \t \n \f \r and space) never start, continue or make a
// record. A record stops growing once its collected text has reached kMaxRecord;
// it can exceed that by at most one line.
//
// RecordAssembler is push-based (NativeMiner feeds it lines from Python and keeps it
// between calls); read_records drives one over a source or a byte range of a plain
// file, with the range rules that make every record belong to exactly one range:
// the one in which its first line starts.
//
// Thread-safety: an assembler belongs to one thread; the format is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "io/format.hpp"
#include "io/lines.hpp"
#include "io/progress.hpp"
#include "io/source.hpp"

namespace tessera {

inline constexpr size_t kMaxRecord = size_t{1} << 20;

// Receives parsed records in input order. The record (and its message) is valid
// only during the call.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual void record(const ParsedRecord& record) = 0;
  // A line the format could not use: the first line of a record it could not parse,
  // a continuation line without a record, a line that is not a JSON piece. Counted
  // as `unparsed` by the assembler; a sink that wants the text (checking) keeps it.
  // `line_index` is the line's index among the lines the assembler counted (from 0),
  // `offset` its stream offset, as a record's first line carries them. The text is
  // valid only during the call.
  virtual void unparsed(std::string_view line, uint64_t line_index, uint64_t offset) {
    (void)line;
    (void)line_index;
    (void)offset;
  }

  // The reader's cancellation check while read_records runs (null otherwise): work
  // on one record that may run long (masking a long record under a costly rule)
  // ticks it and gives the record up once it has stopped; the reader then ends
  // with Cancelled before the next record.
  CancelCheck* cancel = nullptr;
};

struct AssemblyCounters {
  uint64_t lines = 0;
  uint64_t unparsed = 0;
  // Bytes of the decoded stream that the range covers: from its start to its end or
  // to the end of the input, whichever comes first (the decompressed size for a
  // compressed source). The items of one file add up to the file's decoded size.
  uint64_t decoded_bytes = 0;
};

// Blank: empty or only the bytes 0x09, 0x0A, 0x0C, 0x0D and 0x20. Inline: every line
// of every record is tested, and nearly all answer at their first byte.
inline bool is_blank(std::string_view line) {
  for (char c : line)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r')) return false;
  return true;
}

class RecordAssembler {
 public:
  // `format` must outlive the assembler.
  explicit RecordAssembler(const CompiledFormat& format);

  // Takes one physical line (without its line feed), counts it and delivers every
  // record it completes.
  void push(std::string_view line, RecordSink& sink);
  // The stream offset of the next line pushed (records carry their first line's).
  void set_offset(uint64_t offset) { offset_ = offset; }
  // Delivers the open record, if any. Returns whether one was open.
  bool finish(RecordSink& sink);
  // Forgets the open record without delivering it.
  void drop_open();
  bool has_open() const { return open_; }

  const AssemblyCounters& counters() const { return counters_; }
  AssemblyCounters& counters() { return counters_; }

  // MultiLine mode: whether `line` starts a record.
  bool is_start(std::string_view line);
  // MultiLine mode: push() for a non-blank line whose start test is known.
  void push_multi(std::string_view line, bool start, RecordSink& sink);
  // JsonJoin mode: parses `line` as a piece into `out`; false when not usable.
  bool json_piece(std::string_view line, ParsedRecord& out);

 private:
  void push_json(std::string_view line, RecordSink& sink);
  void deliver(RecordText text, uint64_t line, uint64_t offset, RecordSink& sink);
  void finish_json(RecordSink& sink);

  const CompiledFormat& format_;
  AssemblyMode mode_;
  ParseScratch scratch_;
  AssemblyCounters counters_;
  bool open_ = false;
  // MultiLine: the record text so far and its first line's length.
  // JsonJoin: the collected message; the first piece's time, zone flag and level.
  std::string text_;
  size_t first_ = 0;
  // The open record's first line: its index among the counted lines, its offset.
  uint64_t open_line_ = 0;
  uint64_t open_offset_ = 0;
  uint64_t offset_ = 0;  // of the line being pushed
  std::optional<int64_t> time_;
  bool tz_aware_ = false;
  std::optional<Level> level_;
};

// A byte range of a source: the lines whose first byte lies in [start, end).
struct ByteRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;
};

// Reads the records of `range` from `reader`, which must have been opened at
// range.start - 1 when range.start > 0 (else at 0). `json_open` (JsonJoin only) is
// the answer of json_open_before for range.start. Applies the progress rule of
// `meter` after each line and makes its final report. Returns the counters, or the
// reader's Source error, or Cancelled; on error the open record is dropped.
Result<AssemblyCounters> assemble(LineReader& reader, const CompiledFormat& format,
                                  ByteRange range, bool json_open, RecordSink& sink,
                                  ProgressMeter& meter);

// JsonJoin mode: whether a joined record is still open just before byte `start`
// of the plain file `path`, i.e. whether the last non-blank line before `start` is a
// usable piece with an unterminated message.
Result<bool> json_open_before(const std::string& path, const CompiledFormat& format,
                              uint64_t start);

// Opens `path` (of `kind`, as probed) for `range`, runs the look-back when needed
// and assembles its records into `sink` with progress reported to `progress` (may
// be null). The whole reading of one work item. With a `stream` (not empty), the
// bytes come from it instead: a plain stream holding `path`'s bytes from the
// reading offset of `range` (range.start - 1, or 0) on, read once; a joined JSON
// record cannot be looked back on there, so a JsonJoin range after the start fails.
Result<AssemblyCounters> read_records(const std::string& path, SourceKind kind,
                                      const CompiledFormat& format, ByteRange range,
                                      RecordSink& sink, ProgressSink* progress,
                                      const std::string& stream = {});

}  // namespace tessera
