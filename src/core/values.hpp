// Value statistics: what the values of one parameter slot (one template, run,
// position and name) looked like over a counting pass.
//
// A ValueStats counts every value (cut to its first 64 bytes) in a map of at most
// 1000 keys; occurrences of further new values go to `untracked`, so memory stays
// bounded however many distinct values a run has. Values that read as decimal
// numbers also feed a numeric summary: count, zero count, min, max, sum and a
// histogram of their absolute values in 5 % buckets (1135 boundaries from about 1e-9
// to about 1e15, entry 425 being 1), from which quantiles are read with a relative
// error below 2.5 % inside that range.
//
// The map is a small open-addressing table over one byte arena: one hash per value,
// no allocation per value, and each held key keeps what the numeric test made of it,
// so that a value seen before is neither parsed nor bucketed again.
//
// Merging folds a later partial collector into an earlier one; values new to a full
// map go to `untracked` in byte order of the later map, so the outcome depends only
// on the order of the merges, never on hashing.
//
// Thread-safety: a ValueStats belongs to one thread; the boundary table is built
// once behind a function-local static and then only read.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/short_equal.hpp"

namespace tessera {

inline constexpr size_t kValueBytes = 64;      // a value is cut to this many bytes
inline constexpr size_t kMaxValues = 1000;     // keys held per slot
inline constexpr size_t kNumericBytes = 32;    // longest value tested for a number
inline constexpr size_t kBucketCount = 1135;   // histogram boundaries
inline constexpr int32_t kBucketOne = 425;     // the boundary that is exactly 1
inline constexpr double kZeroBelow = 1e-9;     // |x| below this counts as zero

// The 1135 ascending bucket boundaries: entry 425 is 1, each later entry the
// previous times 1.05, each earlier one the next divided by 1.05, in double precision
// one step at a time.
const std::array<double, kBucketCount>& bucket_boundaries();

// The histogram bucket of a non-zero |x|: the number of boundaries strictly below
// min(|x|, last boundary), minus 425.
int32_t bucket_of(double abs_x);

// The value a bucket stands for: 2 x boundary[k + 425] / 2.05 (with the sign of its
// side), within 2.5 % of every value the bucket holds.
double bucket_value(int32_t bucket);

// The numeric test: 1 to 32 bytes, an optional "-", one or more ASCII digits, then
// optionally "." and one or more digits, nothing else. Sets *x when it passes.
bool parse_numeric(std::string_view value, double* x);

// Bucket -> count: one counter per bucket from the lowest to the highest bucket
// used so far (at most 1135), so that adding is one index.
class Histogram {
 public:
  void add(int32_t bucket, uint64_t n) {
    if (counts_.empty() || bucket < low_ || bucket >= low_ + static_cast<int32_t>(counts_.size())) widen(bucket);
    uint64_t& c = counts_[static_cast<size_t>(bucket - low_)];
    c = c + n < c ? UINT64_MAX : c + n;  // saturating
  }
  void merge(const Histogram& from);
  // The used buckets and their counts, by bucket.
  std::vector<std::pair<int32_t, uint64_t>> buckets() const;
  // Calls f(bucket, count) for every used bucket, ascending or descending.
  template <typename F>
  void each(bool descending, F&& f) const {
    for (size_t k = 0; k < counts_.size(); ++k) {
      const size_t i = descending ? counts_.size() - 1 - k : k;
      if (counts_[i] != 0 && !f(low_ + static_cast<int32_t>(i), counts_[i])) return;
    }
  }

 private:
  void widen(int32_t bucket);
  int32_t low_ = 0;
  std::vector<uint64_t> counts_;
};

class ValueStats {
 public:
  // Record: one value.
  void record(std::string_view value) { record(value, key_hash(value.substr(0, kValueBytes))); }
  // The same with `hash` = key_hash of its first 64 bytes, computed ahead. Inline:
  // the two common cases, a value held already and a value a full map turns away,
  // cost a probe or a filter test; a value new to the map goes out of line.
  [[gnu::always_inline]] void record(std::string_view value, uint64_t hash) {
    count_ += count_ != UINT64_MAX;  // saturating
    if (!filter_.empty() && !maybe_held(hash)) {
      record_untracked(value);
      return;
    }
    // A value is numeric only when it has at most 32 bytes, so its key (its first 64
    // bytes) is the value itself whenever the number matters.
    if (Held* h = find_held(std::string_view(value.data(), std::min(value.size(), kValueBytes)), hash)) {
      h->count += h->count != UINT64_MAX;
      add_number(h->number);
      return;
    }
    record_new(value, hash);
  }
  // Asks the processor for the table line where the value of `hash` is looked up
  // first, so that the lookups of several values can wait for memory side by side.
  void prefetch(uint64_t hash) const {
    if (!filter_.empty())
      __builtin_prefetch(&filter_[(hash >> 16) % kFilterBits / 64]);
    else if (!table_.empty())
      __builtin_prefetch(&table_[home_of(hash, table_.size())]);
  }

  // The hash of a held key (at most 64 bytes): eight bytes at a time (the last word
  // read from the last eight bytes, overlapping the one before; a shorter key read as
  // two overlapping halves or three bytes), each folded in with one multiply, then one
  // more multiply. A table takes its slot from the top bits and its tag from bits 32
  // to 47. Only this process's tables use it.
  static uint64_t key_hash(std::string_view key) {
    const char* p = key.data();
    const size_t n = key.size();
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    auto fold = [&h](uint64_t w) {
      h = (h ^ w) * 0x9fb21c651e98df25ull;
      h ^= h >> 32;
    };
    if (n >= 8) {
      const char* last = p + n - 8;
      for (; p < last; p += 8) fold(load<uint64_t>(p));
      fold(load<uint64_t>(last));
    } else if (n >= 4) {
      fold(load<uint32_t>(p) | uint64_t{load<uint32_t>(p + n - 4)} << 32);
    } else if (n > 0) {
      fold(uint64_t{static_cast<unsigned char>(p[0])} | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
           uint64_t{static_cast<unsigned char>(p[n - 1])} << 16);
    }
    h ^= h >> 29;
    return h * 0xbf58476d1ce4e5b9ull;
  }
  // Merge: adds a later partial slot to this one.
  void merge(ValueStats&& from);
  // The q-quantile of the numeric values (numeric_count() > 0), from the histogram,
  // clamped to [min, max].
  double quantile(double q) const;

  // The most frequent held values, count descending then bytes ascending, at most `n`.
  std::vector<std::pair<std::string_view, uint64_t>> top(size_t n) const;

  uint64_t count() const { return count_; }
  uint64_t untracked() const { return untracked_; }
  size_t distinct() const { return held_.size(); }
  uint64_t numeric_count() const { return numeric_count_; }
  uint64_t zero_count() const { return zero_count_; }
  double min() const { return min_; }
  double max() const { return max_; }
  double sum() const { return sum_; }
  const Histogram& positive() const { return positive_; }
  const Histogram& negative() const { return negative_; }
  // Occurrences of `value` (cut to 64 bytes) held in the map; 0 when not held.
  uint64_t occurrences(std::string_view value) const;

 private:
  template <typename T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  // The first table slot of `hash` in a table of `size` (a power of two) slots.
  static size_t home_of(uint64_t hash, size_t size) {
    return static_cast<size_t>(hash >> (64 - std::countr_zero(size)));
  }
  // What the numeric test made of a value.
  enum class Kind : uint8_t { Text, Zero, Positive, Negative };
  struct Number {
    double x = 0;        // every kind but Text
    int16_t bucket = 0;  // Positive, Negative
    Kind kind = Kind::Text;
  };
  // One held key: its count, its number and its bytes in `keys_`.
  struct Held {
    uint64_t count;
    Number number;
    uint32_t offset;
    uint32_t size;
  };
  static Number classify(std::string_view value);
  void add_number(const Number& n) {
    if (n.kind == Kind::Text) return;
    ++numeric_count_;
    sum_ += n.x;
    min_ = std::min(min_, n.x);
    max_ = std::max(max_, n.x);
    switch (n.kind) {
      case Kind::Zero: ++zero_count_; break;
      case Kind::Positive: positive_.add(n.bucket, 1); break;
      case Kind::Negative: negative_.add(n.bucket, 1); break;
      case Kind::Text: break;
    }
  }
  // Record of a value that a full map does not hold.
  void record_untracked(std::string_view value);
  // Record of a value that find_held() did not find.
  void record_new(std::string_view value, uint64_t hash);
  static constexpr uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32) << 16; }
  // The held entry of `key` (at most 64 bytes), or null.
  Held* find_held(std::string_view key, uint64_t hash) {
    if (table_.empty()) return nullptr;
    const size_t mask = table_.size() - 1;
    const uint32_t tag = tag_of(hash);
    for (size_t i = home_of(hash, table_.size());; i = (i + 1) & mask) {
      const uint32_t slot = table_[i];
      if (slot == 0) return nullptr;
      if ((slot & 0xffff0000u) != tag) continue;
      Held& h = held_[(slot & 0xffffu) - 1u];
      if (h.size == key.size() && short_equal(keys_.data() + h.offset, key.data(), key.size())) return &h;
    }
  }
  std::string_view key(const Held& h) const { return std::string_view(keys_).substr(h.offset, h.size); }
  // The held entry of `key`, or null; `*free` the table slot where it would go.
  // A table slot holds the held index + 1 in its low 16 bits (0: empty) and 16 more
  // bits of the hash above them, so that a probe reads a held entry only when those
  // agree.
  Held* find(std::string_view key, uint64_t hash, size_t* free);
  const Held* find(std::string_view key, uint64_t hash) const;
  // Adds `n` occurrences of `key`: to its entry, to a new one while the map has room,
  // else to `untracked`.
  void add_value(std::string_view key, uint64_t hash, uint64_t n, const Number& number);
  // The same for a key not held, `free` from its find().
  void insert(size_t free, std::string_view key, uint64_t hash, uint64_t n, const Number& number);
  void grow();

  uint64_t count_ = 0;
  uint64_t untracked_ = 0;
  uint64_t numeric_count_ = 0;
  uint64_t zero_count_ = 0;
  double min_ = std::numeric_limits<double>::infinity();
  double max_ = -std::numeric_limits<double>::infinity();
  double sum_ = 0;
  Histogram positive_, negative_;
  std::vector<Held> held_;        // in the order first seen
  std::vector<uint32_t> table_;   // tag and held index + 1; a power of two, at most half full
  std::string keys_;              // the held keys' bytes
  // Once the map is full its keys never change: a filter of two bits per key (1 KiB,
  // small enough to stay in the nearest cache) then turns most values it does not
  // hold away before the table is read. Empty while the map has room.
  static constexpr size_t kFilterBits = 8192;
  std::vector<uint64_t> filter_;
  void build_filter();
  bool maybe_held(uint64_t hash) const {
    const size_t a = (hash >> 16) % kFilterBits, b = (hash >> 40) % kFilterBits;
    return (filter_[a / 64] >> (a % 64) & 1) != 0 && (filter_[b / 64] >> (b % 64) & 1) != 0;
  }
};

}  // namespace tessera
