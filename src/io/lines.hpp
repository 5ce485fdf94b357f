// LineReader: cuts a ByteSource into physical lines without copying them out of
// its buffer. A line is the bytes before a line feed, less one carriage return
// right before it (when the line is not empty); a UTF-8 byte-order mark is removed
// from a line that starts at stream offset 0. A physical line longer than kMaxLine
// bytes yields its first kMaxLine bytes and the rest of it is skipped.
//
// The buffer starts at 4 MiB (or a smaller size for small in-memory inputs) and
// doubles when a line does not fit, up to 20 MiB, so memory stays bounded whatever
// the input.
//
// Cost: one memchr per line on the fast path; refills move the unconsumed tail to
// the front and read once. Thread-safety: one reader per thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "io/source.hpp"

namespace tessera {

inline constexpr size_t kMaxLine = size_t{16} << 20;
inline constexpr size_t kInitialLineBuffer = size_t{4} << 20;
inline constexpr size_t kMaxLineBuffer = size_t{20} << 20;

struct Line {
  // Borrowed from the reader's buffer: valid until the next call of next().
  std::string_view text;
  // Absolute offset of the physical line's first byte in the decoded stream.
  uint64_t offset = 0;
};

class LineReader {
 public:
  // Reads `source` whose first byte has stream offset `start`. `initial_buffer` is
  // rounded into [64 KiB, kInitialLineBuffer]. `cancel` (may be null; must outlive
  // the reader) is ticked at every refill, so that input without line feeds, which
  // the reader consumes without handing out lines, can still be stopped.
  LineReader(std::unique_ptr<ByteSource> source, uint64_t start,
             size_t initial_buffer = kInitialLineBuffer, CancelCheck* cancel = nullptr);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line`: true, or false at the end of input, or the
  // source's error. After an error the reader must not be used again.
  Result<bool> next(Line& line) {
    if (!skipping_ && pos_ < fill_) {
      const char* p = buf_ + pos_;
      size_t avail = fill_ - pos_;
      if (avail > kMaxLine + 1) avail = kMaxLine + 1;
      if (const void* nl = std::memchr(p, '\n', avail)) {
        const size_t len = static_cast<const char*>(nl) - p;
        return cut(line, len, len + 1, true);
      }
    }
    return next_slow(line);
  }

  // The unconsumed bytes of the buffer, for a caller that splits the whole lines at
  // their front itself and then consume()s them: empty unless the read position is
  // an ordinary line start (not in the line at stream offset 0, which may hold a
  // byte-order mark, nor in the skipped rest of an over-long line). Such a caller
  // must cut lines as next() does: the bytes before a line feed, less one carriage
  // return ending a non-empty line, and leave a line longer than kMaxLine to next().
  std::string_view pending() const {
    if (skipping_ || offset_ == 0) return {};
    return {buf_ + pos_, fill_ - pos_};
  }
  // Marks the first `bytes` of pending() as handed out.
  void consume(size_t bytes) {
    pos_ += bytes;
    offset_ += bytes;
  }
  // Whether the source decodes compressed input (input_position() then runs apart
  // from position()).
  bool decoded() const { return decoded_; }

  // Stream offset just past the bytes handed out so far (past the last line's
  // line feed, or past skipped bytes).
  uint64_t position() const { return offset_; }
  // The position that progress is told in: the stream position, or for a
  // compressed source the compressed bytes read so far (which run ahead of the
  // lines handed out by at most one read of the decoder).
  uint64_t input_position() const { return decoded_ ? *source_->input_consumed() : offset_; }
  size_t buffer_size() const { return cap_; }

 private:
  Result<bool> next_slow(Line& line);
  // Hands out the `len` bytes at the read position as the next line and consumes
  // `used` bytes (the line and its line feed, if any); with `drop_cr`, a carriage
  // return that ends a non-empty line is left out.
  bool cut(Line& line, size_t len, size_t used, bool drop_cr) {
    const char* p = buf_ + pos_;
    const uint64_t at = offset_;
    pos_ += used;
    offset_ += used;
    if (drop_cr && len > 0 && p[len - 1] == '\r') --len;
    if (at == 0) return first_line(line, p, len);
    line.text = std::string_view(p, len);
    line.offset = at;
    return true;
  }
  // The line at stream offset 0, less a byte-order mark.
  bool first_line(Line& line, const char* p, size_t len);
  Status refill();

  std::unique_ptr<ByteSource> source_;
  bool decoded_;  // the source decodes compressed input
  CancelCheck* cancel_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t pos_ = 0;     // consumed
  size_t fill_ = 0;    // filled
  uint64_t offset_;    // stream offset of buf_[pos_]
  bool eof_ = false;
  bool skipping_ = false;
};

}  // namespace tessera
