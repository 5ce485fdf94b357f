// The strict JSON reader of state files: a cursor over one line that reads exactly the
// values a caller asks for and records the first error with its position
// (" at line 1 column {}", columns counted in bytes from 1). It never recurses on
// input: generic values are skipped with an explicit stack. Strings must be valid
// UTF-8 and escapes may not leave lone surrogates. Kept apart from the JSON reader of
// log records on purpose: a state file is our own format, and this reader accepts
// nothing the format refuses.
//
// Thread-safety: one cursor per thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::json {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The first error, with its position; empty while none. `over_limit` tells an array
  // limit apart from a damaged file.
  const std::string& error() const { return error_; }
  bool over_limit() const { return over_limit_; }

  // Records `message` at the current position (the first error wins); returns false.
  bool fail(std::string_view message);
  // Records the array limit "more than {limit} {noun}" (no position); returns false.
  bool fail_limit(uint64_t limit, std::string_view noun);

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  // Skips whitespace, then consumes `c` if it is next.
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  bool expect(char c);
  // After the top-level value: only whitespace may follow.
  bool finish();

  bool string(std::string& out);
  bool u64(uint64_t& out);
  bool u32(uint32_t& out);
  bool i64(int64_t& out);
  // Skips any JSON value; sets `number` to the text of the value when it is a number.
  bool skip(std::string_view* number = nullptr);

  // An array: `each()` per entry; more than `limit` entries fail with the limit.
  template <class F>
  bool array(F&& each, uint64_t limit = UINT64_MAX, std::string_view noun = {}) {
    if (!expect('[')) return false;
    if (eat(']')) return true;
    uint64_t count = 0;
    do {
      if (count == limit) return fail_limit(limit, noun);
      ++count;
      if (!each()) return false;
    } while (eat(','));
    return close(']');
  }

  // An array of exactly `n` entries: `each(i)` per entry.
  template <class F>
  bool tuple(size_t n, F&& each) {
    if (!expect('[')) return false;
    for (size_t i = 0; i < n; ++i) {
      if (i && !eat(',')) return peek() == ']' ? short_tuple(n) : fail("expected `,` or `]`");
      if (i == 0 && peek() == ']') return short_tuple(n);
      if (!each(i)) return false;
    }
    if (eat(']')) return true;
    return fail("an array of " + std::to_string(n) + " elements has more");
  }

  // An object whose members are exactly `names`, in any order, each once: `field(i)`
  // reads the value of member i. "missing field `{}`", "unknown field `{}`, expected
  // {}", "duplicate field `{}`".
  template <size_t N, class F>
  bool record(const std::array<std::string_view, N>& names, F&& field) {
    if (!expect('{')) return false;
    std::array<bool, N> seen{};
    if (!eat('}')) {
      do {
        if (!string(key_)) return false;
        size_t i = 0;
        while (i < N && names[i] != key_) ++i;
        if (i == N) return fail("unknown field `" + key_ + "`, expected " + expected(names.data(), N));
        if (seen[i]) return fail("duplicate field `" + key_ + "`");
        seen[i] = true;
        if (!expect(':') || !field(i)) return false;
      } while (eat(','));
      if (!close('}')) return false;
    }
    for (size_t i = 0; i < N; ++i)
      if (!seen[i]) return fail("missing field `" + std::string(names[i]) + "`");
    return true;
  }

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

 private:
  bool close(char c);
  bool short_tuple(size_t n) { return fail("an array of " + std::to_string(n) + " elements has fewer"); }
  static std::string expected(const std::string_view* names, size_t n);
  bool literal(std::string_view word);
  bool number(std::string_view* text);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
  bool over_limit_ = false;
  std::string key_;
};

}  // namespace tessera::json
