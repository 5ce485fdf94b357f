/*
 * Summarizes a stream of values: numbers are sorted into geometric buckets of ratio 1.05 around
 * 1.0 for approximate quantiles, and distinct values (cut to kValueBytes) are counted in an
 * open-addressing table whose slots index a list of Held records over one string of key bytes.
 * classify() turns a text into a kind and a bucket through parse_numeric() and bucket_of().
 * record_new() and add_value() find or insert a key; insert() grows the table and, once kMaxValues
 * keys are held, builds a two-bit filter of them and sends later new keys' counts to untracked_.
 * merge() folds another ValueStats in and empties it; quantile(), top() and occurrences() read the
 * totals back.
 */
#include "core/values.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/miner/model.hpp"

namespace tessera {

const std::array<double, kBucketCount>& bucket_boundaries() {
  // Built once, on first use; t[kBucketOne + k] is 1.05^k, reached by repeated multiplication or
  // division from 1.0 so every entry follows from its neighbour.
  static const std::array<double, kBucketCount> table = [] {
    std::array<double, kBucketCount> t{};
    t[kBucketOne] = 1.0;
    for (size_t i = kBucketOne + 1; i < kBucketCount; ++i) t[i] = t[i - 1] * 1.05;
    for (size_t i = kBucketOne; i-- > 0;) t[i] = t[i + 1] / 1.05;
    return t;
  }();
  return table;
}

int32_t bucket_of(double abs_x) {
  const auto& b = bucket_boundaries();
  // Magnitudes above the last boundary fall into the top bucket, which keeps the settling loops
  // inside the table.
  const double a = std::min(abs_x, b.back());
  // The first boundary not below a, guessed from an approximate logarithm and then
  // settled against the table itself, which is what defines the buckets. The guess:
  // log2(a) from the exponent bits and a quadratic in the mantissa (off by less than
  // 0.01, a fifth of a bucket).
  uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
  const uint64_t mantissa_bits = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1023} << 52);
  double m;
  std::memcpy(&m, &mantissa_bits, sizeof m);
  const double t = m - 1.0;  // [0, 1)
  // For m in [1, 2) the quadratic is exact at both ends: t = 0 gives 0 and t = 1 gives 1.
  const double log2a = exponent + t * (1.3466 - 0.3466 * t);
  static const double kInvLog2Step = 1.0 / std::log2(1.05);
  const double guess = std::ceil(log2a * kInvLog2Step) + kBucketOne;
  // Clamping keeps a wild guess, e.g. for a magnitude below b[0], a valid index; the two loops
  // then move it to the exact answer.
  auto i = static_cast<ptrdiff_t>(std::clamp(guess, 0.0, static_cast<double>(kBucketCount - 1)));
  while (i > 0 && b[static_cast<size_t>(i - 1)] >= a) --i;
  while (b[static_cast<size_t>(i)] < a) ++i;  // a <= b.back(): stops inside the table
  // Bucket k means b[k + kBucketOne] is the first boundary not below a: a = 1.0 gives 0, a = 1.03
  // gives 1 (boundary 1.05), a = 0.97 gives -0 since 1/1.05 ≈ 0.952 is below it, hence 0.
  return static_cast<int32_t>(i) - kBucketOne;
}

double bucket_value(int32_t bucket) {
  // The harmonic mean of the bucket's two boundaries, b / 1.05 and b: 2b / 2.05. For bucket 1 that
  // is 1.05 / 1.025 ≈ 1.0244, between 1.0 and 1.05.
  return 2.0 * bucket_boundaries()[static_cast<size_t>(bucket + kBucketOne)] / 2.05;
}

bool parse_numeric(std::string_view v, double* x) {
  // The grammar is an optional "-", one or more digits, then optionally "." and one or more
  // digits; "1.", ".5", "+1" and "-" are all rejected.
  if (v.empty() || v.size() > kNumericBytes) return false;
  // Every number ends with a digit: most texts (times, durations with a unit, names)
  // are turned away here without reading their digits.
  if (static_cast<unsigned>(v.back() - '0') >= 10u) return false;
  const bool negative = v[0] == '-';
  size_t i = negative ? 1 : 0;
  const size_t int_start = i;
  uint64_t digits = 0;  // every digit, the point left out
  while (i < v.size() && static_cast<unsigned>(v[i] - '0') < 10u) digits = digits * 10 + static_cast<unsigned>(v[i++] - '0');
  // No digit before the point or end, as in "-.5" or "x1".
  if (i == int_start) return false;
  size_t fraction = 0;
  if (i < v.size()) {
    if (v[i] != '.') return false;
    const size_t frac_start = ++i;
    while (i < v.size() && static_cast<unsigned>(v[i] - '0') < 10u) digits = digits * 10 + static_cast<unsigned>(v[i++] - '0');
    if (i == frac_start || i != v.size()) return false;
    fraction = i - frac_start;
  }
  // Digits only, sign and point left out: "-12.50" has 4, read as 1250 / 10^2 = 12.5 and negated.
  // With 15 or fewer digits `digits` cannot overflow and `fraction` indexes kPow10.
  const size_t digit_count = v.size() - int_start - (fraction > 0 ? 1 : 0);
  if (digit_count <= 15) {
    // Both the digits (below 2^53) and the power of ten are exact doubles, and one
    // division rounds correctly: the same double as the general reading.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double magnitude = static_cast<double>(digits) / kPow10[fraction];
    *x = negative ? -magnitude : magnitude;
    return true;
  }
  // from_chars reads exactly this grammar (its leading "-" included) with correct rounding.
  const auto r = std::from_chars(v.data(), v.data() + v.size(), *x);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}


void Histogram::widen(int32_t bucket) {
  // A first bucket makes a one-count range starting at that bucket.
  if (counts_.empty()) {
    low_ = bucket;
    counts_.assign(1, 0);
    return;
  }
  // The new range runs from the lower of the two starts to one past the higher of the two ends.
  // Example: low_ 3 with two counts (buckets 3 and 4), bucket 0: range [0, 5), old counts copied
  // to offset 3.
  const int32_t high = std::max(bucket + 1, low_ + static_cast<int32_t>(counts_.size()));
  const int32_t low = std::min(bucket, low_);
  std::vector<uint64_t> wider(static_cast<size_t>(high - low), 0);
  std::copy(counts_.begin(), counts_.end(), wider.begin() + (low_ - low));
  counts_ = std::move(wider);
  low_ = low;
}

void Histogram::merge(const Histogram& from) {
  // The callback always returns true, so every bucket of `from` is added.
  from.each(false, [&](int32_t bucket, uint64_t n) {
    add(bucket, n);
    return true;
  });
}

std::vector<std::pair<int32_t, uint64_t>> Histogram::buckets() const {
  std::vector<std::pair<int32_t, uint64_t>> out;
  each(false, [&](int32_t bucket, uint64_t n) {
    out.emplace_back(bucket, n);
    return true;
  });
  return out;
}

ValueStats::Number ValueStats::classify(std::string_view value) {
  Number n;
  if (!parse_numeric(value, &n.x)) return n;
  const double a = std::fabs(n.x);
  // Values below kZeroBelow in magnitude, "-0" included, count as zeros and take no bucket.
  if (a < kZeroBelow) {
    n.kind = Kind::Zero;
  } else {
    n.kind = n.x > 0 ? Kind::Positive : Kind::Negative;
    n.bucket = static_cast<int16_t>(bucket_of(a));
  }
  return n;
}

void ValueStats::record_untracked(std::string_view value) {
  add_number(classify(value));
  untracked_ = saturating_add(untracked_, 1);
}

void ValueStats::record_new(std::string_view value, uint64_t hash) {
  // Only the first kValueBytes bytes are kept as the key, so longer values sharing that prefix
  // share one count; occurrences() cuts the same way.
  const std::string_view key = value.substr(0, kValueBytes);
  size_t free = 0;
  // The caller must have found the key not held; the free slot from this probe is where insert()
  // puts it.
  find(key, hash, &free);  // not held (find_held() said so): where it would go
  const Number number = classify(value);
  add_number(number);
  insert(free, key, hash, 1, number);
}

ValueStats::Held* ValueStats::find(std::string_view key, uint64_t hash, size_t* free) {
  if (table_.empty()) return nullptr;
  const size_t mask = table_.size() - 1;
  const uint32_t tag = tag_of(hash);
  // Linear probing over a power-of-two table; a slot holds the hash's tag in its high 16 bits and
  // the held index plus one in its low 16, 0 meaning empty. The probe always reaches an empty
  // slot, since insert() keeps the table at most half full.
  for (size_t i = home_of(hash, table_.size());; i = (i + 1) & mask) {
    const uint32_t slot = table_[i];
    if (slot == 0) {
      *free = i;
      return nullptr;
    }
    if ((slot & 0xffff0000u) != tag) continue;
    Held& h = held_[(slot & 0xffffu) - 1u];
    if (h.size == key.size() && short_equal(keys_.data() + h.offset, key.data(), key.size())) return &h;
  }
}

const ValueStats::Held* ValueStats::find(std::string_view key, uint64_t hash) const {
  size_t free = 0;
  // The mutable find only writes the free slot, discarded here.
  return const_cast<ValueStats*>(this)->find(key, hash, &free);
}

void ValueStats::grow() {
  const size_t size = table_.empty() ? 16 : table_.size() * 2;
  table_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t k = 0; k < held_.size(); ++k) {
    // Positions are recomputed from key_hash() of each stored key, so every hash passed to find()
    // and insert() must be key_hash() of the same key, or the entry becomes unreachable after a
    // grow.
    const uint64_t hash = key_hash(key(held_[k]));
    size_t i = home_of(hash, size);
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = tag_of(hash) | static_cast<uint32_t>(k + 1);
  }
}

void ValueStats::add_value(std::string_view key, uint64_t hash, uint64_t n, const Number& number) {
  // Index plus one must fit 16 bits with 0 left for an empty slot.
  static_assert(kMaxValues < 0xffff, "held indexes take 16 bits of a table slot");
  size_t free = 0;
  if (Held* h = find(key, hash, &free)) {
    h->count = saturating_add(h->count, n);
    return;
  }
  insert(free, key, hash, n, number);
}

void ValueStats::insert(size_t free, std::string_view key, uint64_t hash, uint64_t n, const Number& number) {
  if (held_.size() >= kMaxValues) {
    // At capacity a new key is not held; its count goes to untracked_.
    untracked_ = saturating_add(untracked_, n);
    return;
  }
  if ((held_.size() + 1) * 2 > table_.size()) {
    grow();
    // Growing rebuilds every slot, so the free slot found in the old table is stale and is probed
    // again.
    find(key, hash, &free);
  }
  table_[free] = tag_of(hash) | static_cast<uint32_t>(held_.size() + 1);
  held_.push_back({n, number, static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key.size())});
  keys_.append(key);
  if (held_.size() == kMaxValues) build_filter();
}

void ValueStats::build_filter() {
  // Two bits per held key, taken from different parts of its hash: a key with either bit clear is
  // not held.
  filter_.assign(kFilterBits / 64, 0);
  for (const Held& h : held_) {
    const uint64_t hash = key_hash(key(h));
    const size_t a = (hash >> 16) % kFilterBits, b = (hash >> 40) % kFilterBits;
    filter_[a / 64] |= uint64_t{1} << (a % 64);
    filter_[b / 64] |= uint64_t{1} << (b % 64);
  }
}

void ValueStats::merge(ValueStats&& from) {
  if (count_ == 0) {  // nothing here yet: take it whole
    *this = std::move(from);
    // Reset so `from` is left empty whichever branch runs.
    from = ValueStats();
    return;
  }
  count_ = saturating_add(count_, from.count_);
  untracked_ = saturating_add(untracked_, from.untracked_);
  numeric_count_ = saturating_add(numeric_count_, from.numeric_count_);
  zero_count_ = saturating_add(zero_count_, from.zero_count_);
  sum_ += from.sum_;
  min_ = std::min(min_, from.min_);
  max_ = std::max(max_, from.max_);
  positive_.merge(from.positive_);
  negative_.merge(from.negative_);
  std::vector<const Held*> order;
  order.reserve(from.held_.size());
  for (const Held& h : from.held_) order.push_back(&h);
  if (held_.size() + from.held_.size() > kMaxValues) {
    // Which new keys still fit depends on the order they come in: byte order.
    std::sort(order.begin(), order.end(), [&](const Held* a, const Held* b) { return from.key(*a) < from.key(*b); });
  }
  for (const Held* h : order) {
    const std::string_view k = from.key(*h);
    add_value(k, key_hash(k), h->count, h->number);
  }
  from = ValueStats();
}

double ValueStats::quantile(double q) const {
  if (numeric_count_ == 0) return 0;
  // Zero-based rank among the numbers: five numbers and q = 0.5 give rank 2, the third smallest.
  const auto rank = static_cast<uint64_t>(std::floor(static_cast<double>(numeric_count_ - 1) * q));
  // The numbers in ascending order: negative buckets from the largest magnitude, the
  // zeros, then positive buckets from the smallest.
  uint64_t seen = 0;
  // Kept when the buckets and zeros together reach no further than the rank.
  double result = max_;
  bool found = false;
  negative_.each(true, [&](int32_t bucket, uint64_t n) {
    seen = saturating_add(seen, n);
    if (seen > rank) {
      result = -bucket_value(bucket);
      found = true;
    }
    return !found;
  });
  if (!found) {
    seen = saturating_add(seen, zero_count_);
    if (seen > rank) {
      result = 0;
      found = true;
    }
  }
  if (!found) {
    positive_.each(false, [&](int32_t bucket, uint64_t n) {
      seen = saturating_add(seen, n);
      if (seen > rank) {
        result = bucket_value(bucket);
        found = true;
      }
      return !found;
    });
  }
  // A bucket's value can lie past the exact extremes, so it is held within them.
  return std::clamp(result, min_, max_);
}

std::vector<std::pair<std::string_view, uint64_t>> ValueStats::top(size_t n) const {
  std::vector<std::pair<std::string_view, uint64_t>> all;
  all.reserve(held_.size());
  for (const Held& h : held_) all.emplace_back(key(h), h.count);
  // Highest count first, equal counts in key byte order, so the result does not depend on
  // insertion order.
  auto before = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  const size_t keep = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(), before);
  all.resize(keep);
  // The views point into keys_, so they hold only until this ValueStats next gains a key, is
  // merged or is moved.
  return all;
}

uint64_t ValueStats::occurrences(std::string_view value) const {
  const std::string_view k = value.substr(0, kValueBytes);
  const Held* h = find(k, key_hash(k));
  return h == nullptr ? 0 : h->count;
}

}  // namespace tessera
