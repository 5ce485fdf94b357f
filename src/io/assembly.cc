// Record assembly and the byte-range rules.
//
// Ranges: a reader of [start, end) opens the file at start - 1 and drops the first
// line it reads (the rest of the line holding byte start - 1), so it begins at the
// first line starting at or after `start`. What a range skips at its beginning is
// exactly what the previous range reads past its end: continuation lines in
// MultiLine mode, the rest of an unfinished joined record in JsonJoin mode. Every
// record and every counted line therefore belongs to the range in which the
// record's first line starts.
#include "io/assembly.hpp"

#include <algorithm>
#include <cstring>

#include "core/simd.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tessera {

RecordAssembler::RecordAssembler(const CompiledFormat& format) : format_(format), mode_(format.mode()) {}

bool RecordAssembler::is_start(std::string_view line) { return is_record_start(format_, line, scratch_); }

bool RecordAssembler::json_piece(std::string_view line, ParsedRecord& out) {
  return parse_json_piece(format_, line, scratch_, out);
}

void RecordAssembler::deliver(RecordText text, uint64_t line, uint64_t offset, RecordSink& sink) {
  ParsedRecord rec;
  if (parse_record(format_, text, scratch_, rec)) {
    rec.line = line;
    rec.offset = offset;
    sink.record(rec);
    return;
  }
  ++counters_.unparsed;
  sink.unparsed(text.text.substr(0, text.first), line, offset);
}

void RecordAssembler::finish_json(RecordSink& sink) {
  std::string_view m = text_;
  if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
  if (!m.empty() && m.back() == '\r') m.remove_suffix(1);
  ParsedRecord rec;
  rec.message = m;
  rec.time = time_;
  rec.tz_aware = tz_aware_;
  rec.level = level_;
  rec.line = open_line_;
  rec.offset = open_offset_;
  open_ = false;
  sink.record(rec);
}

void RecordAssembler::push(std::string_view line, RecordSink& sink) {
  switch (mode_) {
    case AssemblyMode::SingleLine:
      ++counters_.lines;
      if (!is_blank(line)) deliver({line, line.size()}, counters_.lines - 1, offset_, sink);
      return;
    case AssemblyMode::MultiLine:
      if (is_blank(line)) {
        ++counters_.lines;
        return;
      }
      push_multi(line, is_start(line), sink);
      return;
    case AssemblyMode::JsonJoin:
      push_json(line, sink);
      return;
  }
}

void RecordAssembler::push_multi(std::string_view line, bool start, RecordSink& sink) {
  ++counters_.lines;
  if (start) {
    if (open_) deliver({text_, first_}, open_line_, open_offset_, sink);
    text_.assign(line);
    first_ = line.size();
    open_line_ = counters_.lines - 1;
    open_offset_ = offset_;
    open_ = true;
  } else if (!open_) {
    ++counters_.unparsed;  // a continuation without a record
    sink.unparsed(line, counters_.lines - 1, offset_);
  } else if (text_.size() < kMaxRecord) {
    text_.push_back('\n');
    text_.append(line);
  }
}

void RecordAssembler::push_json(std::string_view line, RecordSink& sink) {
  ++counters_.lines;
  if (is_blank(line)) return;
  ParsedRecord piece;
  if (!json_piece(line, piece)) {
    if (open_) finish_json(sink);
    ++counters_.unparsed;
    sink.unparsed(line, counters_.lines - 1, offset_);
    return;
  }
  if (!open_ && piece.terminated) {
    std::string_view m = piece.message;
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    if (!m.empty() && m.back() == '\r') m.remove_suffix(1);
    piece.message = m;
    piece.line = counters_.lines - 1;
    piece.offset = offset_;
    sink.record(piece);
    return;
  }
  if (!open_) {
    open_ = true;
    open_line_ = counters_.lines - 1;
    open_offset_ = offset_;
    text_.clear();
    time_ = piece.time;
    tz_aware_ = piece.tz_aware;
    level_ = piece.level;
  }
  if (text_.size() < kMaxRecord) text_.append(piece.message);
  if (piece.terminated) finish_json(sink);
}

bool RecordAssembler::finish(RecordSink& sink) {
  if (!open_) return false;
  if (mode_ == AssemblyMode::JsonJoin) {
    finish_json(sink);
  } else {
    open_ = false;
    deliver({text_, first_}, open_line_, open_offset_, sink);
  }
  return true;
}

void RecordAssembler::drop_open() { open_ = false; }

namespace {

// A plain single-line record of every non-blank line: its message is the line.
struct PlainTake {
  AssemblyCounters& counts;
  ParsedRecord& record;  // only the message is ever set
  RecordSink& sink;
  void operator()(std::string_view text, uint64_t offset) const {
    ++counts.lines;
    if (!is_blank(text)) {
      record.message = text;
      record.line = counts.lines - 1;
      record.offset = offset;
      sink.record(record);
    }
  }
};

// Where split_lines stopped: at the start of the first line it left (a line without
// its line feed in the bytes at hand, an over-long line, or the first line at or past
// the range's end, which sets past_end), or after a line when progress said stop.
struct SplitEnd {
  const char* p;
  uint64_t at;  // stream offset of p
  bool past_end = false;
  Status stop = {};
};

// The line feed that ends the line at p, among the `rest` bytes from p, or null when
// none is within kMaxLine + 1 bytes (an over-long line, or one that runs past the
// bytes at hand).
inline const char* line_end_memchr(const char* p, size_t rest) {
  return static_cast<const char*>(std::memchr(p, '\n', std::min(rest, kMaxLine + 1)));
}

#if defined(__x86_64__)
// Bit i set when byte i of the 64 at p is a line feed.
__attribute__((target("avx2"))) inline uint64_t line_feeds_avx2(const char* p) {
  const __m256i feed = _mm256_set1_epi8('\n');
  const auto low = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), feed)));
  const auto high = static_cast<uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), feed)));
  return static_cast<uint64_t>(high) << 32 | low;
}

// line_end_memchr, with a line of up to 127 bytes found by one look at the 128 bytes
// at p: two masks and a bit scan, without a call or a loop. On short lines a search
// loop (memchr's, or one over 64-byte blocks kept from line to line) ends where each
// line ends, an exit the branch predictor keeps missing, and a call costs as much
// again; longer lines, and the last 127 bytes before the end of the bytes at hand,
// are searched on by memchr.
__attribute__((target("avx2,bmi"))) inline const char* line_end_avx2(const char* p, size_t rest) {
  size_t from = 0;
  if (rest >= 128) {
    const uint64_t low = line_feeds_avx2(p), high = line_feeds_avx2(p + 64);
    if ((low | high) != 0) [[likely]]
      return p + (low != 0 ? _tzcnt_u64(low) : 64 + _tzcnt_u64(high));
    from = 128;
  }
  return static_cast<const char*>(std::memchr(p + from, '\n', std::min(rest, kMaxLine + 1) - from));
}
#endif

// Hands out the whole lines of [at.p, limit) as assemble() does, each followed by the
// progress rule, cut as LineReader cuts them (less one carriage return ending a
// non-empty line); those the caller must leave to the reader are left in place.
template <const char* (*kLineEnd)(const char*, size_t)>
[[gnu::always_inline]] inline void split_lines(SplitEnd& at, const char* limit, uint64_t end, bool decoded,
                                               uint64_t input, const PlainTake& take, ProgressMeter& meter) {
  const char* p = at.p;
  uint64_t offset = at.at;
  while (p < limit) {
    const char* found = kLineEnd(p, static_cast<size_t>(limit - p));
    if (found == nullptr) break;
    if (offset >= end) {
      at.past_end = true;
      break;
    }
    const size_t len = static_cast<size_t>(found - p);
    take(std::string_view(p, len > 0 && p[len - 1] == '\r' ? len - 1 : len), offset);
    p += len + 1;
    offset += len + 1;
    Status stop = meter.advance(decoded ? input : offset);
    if (!stop.ok()) [[unlikely]] {
      at.stop = std::move(stop);
      break;
    }
  }
  at.p = p;
  at.at = offset;
}

void split_lines_memchr(SplitEnd& at, const char* limit, uint64_t end, bool decoded, uint64_t input,
                        const PlainTake& take, ProgressMeter& meter) {
  split_lines<line_end_memchr>(at, limit, end, decoded, input, take, meter);
}

#if defined(__x86_64__)
__attribute__((target("avx2,bmi"), flatten)) void split_lines_avx2(SplitEnd& at, const char* limit, uint64_t end,
                                                                   bool decoded, uint64_t input,
                                                                   const PlainTake& take, ProgressMeter& meter) {
  split_lines<line_end_avx2>(at, limit, end, decoded, input, take, meter);
}
#endif

// assemble() for plain single-line records, where every non-blank line is a record
// whose message is the line itself: the whole per-line path in one loop, without
// the assembler's mode dispatch and parse call. The whole lines already in the
// reader's buffer are split here, with the reader told once per buffer how far they
// went; the reader itself is asked only for a line that crosses the buffer's end
// (and for the first and over-long lines). Short lines make the cost of those
// layers (a call chain that passes the record text through memory) a sizeable
// share of the whole.
Result<AssemblyCounters> assemble_plain_lines(LineReader& reader, ByteRange range, RecordSink& sink,
                                              ProgressMeter& meter) {
  const uint64_t end = range.end.value_or(UINT64_MAX);
  AssemblyCounters counts;
  ParsedRecord record;
  const PlainTake take{counts, record, sink};
#if defined(__x86_64__)
  const bool avx2 = simd_level() == SimdLevel::Avx2;
#endif
  bool drop_first = range.start > 0;
  Line line;
  for (;;) {
    if (!drop_first) {
      const std::string_view bytes = reader.pending();
      const bool decoded = reader.decoded();
      const uint64_t input = decoded ? reader.input_position() : 0;
      SplitEnd at{bytes.data(), reader.position()};
      const char* const limit = bytes.data() + bytes.size();
#if defined(__x86_64__)
      if (avx2)
        split_lines_avx2(at, limit, end, decoded, input, take, meter);
      else
#endif
        split_lines_memchr(at, limit, end, decoded, input, take, meter);
      reader.consume(static_cast<size_t>(at.p - bytes.data()));
      TESSERA_TRY(at.stop);
      if (at.past_end) break;
    }
    TESSERA_TRY_ASSIGN(bool got, reader.next(line));
    if (!got) break;
    if (drop_first) {
      drop_first = false;
    } else {
      if (line.offset >= end) break;
      take(line.text, line.offset);
    }
    TESSERA_TRY(meter.advance(reader.input_position()));
  }
  TESSERA_TRY(meter.finish(reader.input_position()));
  const uint64_t reached = std::min(reader.position(), end);
  counts.decoded_bytes = reached > range.start ? reached - range.start : 0;
  return counts;
}

}  // namespace

Result<AssemblyCounters> assemble(LineReader& reader, const CompiledFormat& format, ByteRange range,
                                  bool json_open, RecordSink& sink, ProgressMeter& meter) {
  sink.cancel = meter.cancel();
  struct Unset {
    RecordSink& sink;
    ~Unset() { sink.cancel = nullptr; }
  } unset{sink};
  const AssemblyMode mode = format.mode();
  if (mode == AssemblyMode::SingleLine && format.kind() == FormatKind::Plain)
    return assemble_plain_lines(reader, range, sink, meter);
  RecordAssembler a(format);
  const uint64_t end = range.end.value_or(UINT64_MAX);
  bool drop_first = range.start > 0;
  // The beginning of a range inside a file: lines that continue the previous
  // range's record are skipped, uncounted.
  bool skipping = range.start > 0 && (mode == AssemblyMode::MultiLine || (mode == AssemblyMode::JsonJoin && json_open));
  Line line;
  ParsedRecord piece;
  for (;;) {
    TESSERA_TRY_ASSIGN(bool got, reader.next(line));
    if (!got) break;
    a.set_offset(line.offset);
    if (drop_first) {
      drop_first = false;
    } else if (mode == AssemblyMode::MultiLine) {
      if (is_blank(line.text)) {
        if (!skipping) a.counters().lines++;
      } else {
        bool start = a.is_start(line.text);
        if (start && line.offset >= end) break;
        if (skipping && start) skipping = false;
        if (!skipping) a.push_multi(line.text, start, sink);
      }
    } else {
      if (line.offset >= end && !a.has_open()) break;
      if (!skipping) {
        a.push(line.text, sink);
      } else if (!is_blank(line.text)) {
        // JsonJoin: blank lines and unterminated pieces keep the skipping going; a
        // terminated piece or a line that is not a piece ends the previous range's
        // record and is skipped with it.
        if (!a.json_piece(line.text, piece) || piece.terminated) skipping = false;
      }
    }
    TESSERA_TRY(meter.advance(reader.input_position()));
  }
  a.finish(sink);
  TESSERA_TRY(meter.finish(reader.input_position()));
  AssemblyCounters counts = a.counters();
  const uint64_t reached = std::min(reader.position(), end);
  counts.decoded_bytes = reached > range.start ? reached - range.start : 0;
  return counts;
}

Result<bool> json_open_before(const std::string& path, const CompiledFormat& format, uint64_t start) {
  // The answer depends only on the last non-blank line before `start`. Look back
  // 64 KiB first; when that window holds no whole non-blank line (a long line or
  // a long blank stretch), widen it until it does or reaches the file's start.
  ParseScratch scratch;
  ParsedRecord piece;
  for (uint64_t window = 65536;; window *= 4) {
    uint64_t from = start > window ? start - window : 0;
    TESSERA_TRY_ASSIGN(auto src, open_source(path, SourceKind::Plain, from));
    LineReader reader(std::move(src), from, 1 << 16);
    Line line;
    bool drop_first = from > 0, seen = false, open = false;
    for (;;) {
      TESSERA_TRY_ASSIGN(bool got, reader.next(line));
      if (!got || line.offset >= start) break;
      if (drop_first) {
        drop_first = false;
        continue;
      }
      if (is_blank(line.text)) continue;
      seen = true;
      open = parse_json_piece(format, line.text, scratch, piece) && !piece.terminated;
    }
    if (seen || from == 0) return open;
  }
}

Result<AssemblyCounters> read_records(const std::string& path, SourceKind kind, const CompiledFormat& format,
                                      ByteRange range, RecordSink& sink, ProgressSink* progress,
                                      const std::string& stream) {
  bool json_open = false;
  if (!stream.empty() && range.start > 0 && format.mode() == AssemblyMode::JsonJoin)
    return EngineError::message("a range of '" + path +
                                "' that joins JSON records cannot be read from a stream: the look-back needs the bytes "
                                "before it");
  if (range.start > 0 && format.mode() == AssemblyMode::JsonJoin) {
    TESSERA_TRY_ASSIGN(bool open, json_open_before(path, format, range.start));
    json_open = open;
  }
  uint64_t at = range.start > 0 ? range.start - 1 : 0;
  ProgressMeter meter(progress, range.start, range.end.value_or(UINT64_MAX));
  TESSERA_TRY_ASSIGN(auto src, stream.empty() ? open_source(path, kind, at, meter.cancel())
                                              : open_plain_stream(stream, meter.cancel()));
  LineReader reader(std::move(src), at, kInitialLineBuffer, meter.cancel());
  return assemble(reader, format, range, json_open, sink, meter);
}

}  // namespace tessera
