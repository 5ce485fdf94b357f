// The slow paths of LineReader: refills, over-long lines, the last line without a
// line feed and the byte-order mark. The fast path (a line wholly inside the
// buffer) is inline in the header.
#include "io/lines.hpp"

#include <algorithm>
#include <cassert>

namespace tessera {

namespace {
constexpr size_t kMinLineBuffer = size_t{64} << 10;
// Each refill reads at most this much: the bytes are scanned while they are still
// in cache, and reads from the page cache run fastest around this size.
constexpr size_t kReadChunk = size_t{1} << 20;
}

LineReader::LineReader(std::unique_ptr<ByteSource> source, uint64_t start, size_t initial_buffer)
    : source_(std::move(source)), offset_(start) {
  cap_ = std::clamp(initial_buffer, kMinLineBuffer, kInitialLineBuffer);
  buf_ = new char[cap_];
}

LineReader::~LineReader() { delete[] buf_; }

bool LineReader::first_line(Line& line, const char* p, size_t len) {
  // The byte-order mark can only be at the very start of the stream.
  if (len >= 3 && static_cast<unsigned char>(p[0]) == 0xEF && static_cast<unsigned char>(p[1]) == 0xBB &&
      static_cast<unsigned char>(p[2]) == 0xBF) {
    p += 3;
    len -= 3;
  }
  line.text = std::string_view(p, len);
  line.offset = 0;
  return true;
}

Status LineReader::refill() {
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, fill_ - pos_);
    fill_ -= pos_;
    pos_ = 0;
  }
  if (fill_ == cap_) {
    // Only a line of up to kMaxLine bytes without its line feed is ever kept across
    // a refill, so the buffer never needs to exceed kMaxLineBuffer.
    assert(cap_ < kMaxLineBuffer);
    size_t grown = std::min(cap_ * 2, kMaxLineBuffer);
    char* b = new char[grown];
    std::memcpy(b, buf_, fill_);
    delete[] buf_;
    buf_ = b;
    cap_ = grown;
  }
  TESSERA_TRY_ASSIGN(size_t n, source_->read(buf_ + fill_, std::min(cap_ - fill_, kReadChunk)));
  if (n == 0) eof_ = true;
  fill_ += n;
  return {};
}

Result<bool> LineReader::next_slow(Line& line) {
  for (;;) {
    if (skipping_) {
      // Drop the rest of an over-long line, up to and including its line feed.
      const char* p = buf_ + pos_;
      if (const void* nl = std::memchr(p, '\n', fill_ - pos_)) {
        size_t n = static_cast<const char*>(nl) - p + 1;
        pos_ += n;
        offset_ += n;
        skipping_ = false;
        continue;
      }
      offset_ += fill_ - pos_;
      pos_ = fill_;
      if (eof_) return false;
      TESSERA_TRY(refill());
      continue;
    }
    const char* p = buf_ + pos_;
    size_t avail = fill_ - pos_;
    if (const void* nl = std::memchr(p, '\n', std::min(avail, kMaxLine + 1))) {
      const size_t len = static_cast<const char*>(nl) - p;
      return cut(line, len, len + 1, true);
    }
    if (avail > kMaxLine) {
      // No line feed within the limit: hand out the first kMaxLine bytes as they
      // are and skip the rest of the physical line.
      skipping_ = true;
      return cut(line, kMaxLine, kMaxLine, false);
    }
    if (eof_) {
      // The last line, without a line feed.
      if (avail == 0) return false;
      return cut(line, avail, avail, true);
    }
    TESSERA_TRY(refill());
  }
}

}  // namespace tessera
