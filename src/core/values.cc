#include "core/values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/miner/model.hpp"

namespace tessera {

const std::array<double, kBucketCount>& bucket_boundaries() {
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
  const double a = std::min(abs_x, b.back());
  const auto below = std::lower_bound(b.begin(), b.end(), a) - b.begin();
  return static_cast<int32_t>(below) - kBucketOne;
}

double bucket_value(int32_t bucket) {
  return 2.0 * bucket_boundaries()[static_cast<size_t>(bucket + kBucketOne)] / 2.05;
}

bool parse_numeric(std::string_view v, double* x) {
  if (v.empty() || v.size() > kNumericBytes) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < v.size() && static_cast<unsigned>(v[i] - '0') < 10u) ++i;
  if (i == int_start) return false;
  if (i < v.size()) {
    if (v[i] != '.') return false;
    const size_t frac_start = ++i;
    while (i < v.size() && static_cast<unsigned>(v[i] - '0') < 10u) ++i;
    if (i == frac_start || i != v.size()) return false;
  }
  // from_chars reads exactly this grammar (its leading "-" included) with correct rounding.
  const auto r = std::from_chars(v.data(), v.data() + v.size(), *x);
  return r.ec == std::errc() && r.ptr == v.data() + v.size();
}

void Histogram::add(int32_t bucket, uint64_t n) {
  if (last_ < buckets_.size() && buckets_[last_].first == bucket) {
    buckets_[last_].second = saturating_add(buckets_[last_].second, n);
    return;
  }
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), bucket,
                             [](const auto& e, int32_t b) { return e.first < b; });
  if (it == buckets_.end() || it->first != bucket) it = buckets_.insert(it, {bucket, 0});
  it->second = saturating_add(it->second, n);
  last_ = static_cast<size_t>(it - buckets_.begin());
}

void Histogram::merge(const Histogram& from) {
  for (const auto& [bucket, n] : from.buckets_) add(bucket, n);
}

void ValueStats::record(std::string_view value) {
  count_ = saturating_add(count_, 1);
  double x;
  if (parse_numeric(value, &x)) {
    ++numeric_count_;
    sum_ += x;
    min_ = std::min(min_, x);
    max_ = std::max(max_, x);
    const double a = std::fabs(x);
    if (a < kZeroBelow) {
      ++zero_count_;
    } else {
      (x > 0 ? positive_ : negative_).add(bucket_of(a), 1);
    }
  }
  add_value(value.substr(0, kValueBytes), 1);
}

void ValueStats::add_value(std::string_view key, uint64_t n) {
  auto it = values_.find(hkey(key));
  if (it != values_.end()) {
    it->second = saturating_add(it->second, n);
  } else if (values_.size() >= kMaxValues) {
    untracked_ = saturating_add(untracked_, n);
  } else {
    values_.emplace(std::string(key), n);
  }
}

void ValueStats::merge(ValueStats&& from) {
  if (count_ == 0) {  // nothing here yet: take it whole
    *this = std::move(from);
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
  if (values_.size() + from.values_.size() <= kMaxValues) {
    for (auto& [key, n] : from.values_) add_value(key, n);
  } else {
    // Which new keys still fit depends on the order they come in: byte order.
    std::vector<std::pair<std::string_view, uint64_t>> sorted(from.values_.begin(), from.values_.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [key, n] : sorted) add_value(key, n);
  }
  from = ValueStats();
}

double ValueStats::quantile(double q) const {
  if (numeric_count_ == 0) return 0;
  const auto rank = static_cast<uint64_t>(std::floor(static_cast<double>(numeric_count_ - 1) * q));
  uint64_t seen = 0;
  double result = max_;
  bool found = false;
  const auto& neg = negative_.buckets();
  for (auto it = neg.rbegin(); it != neg.rend() && !found; ++it) {
    seen = saturating_add(seen, it->second);
    if (seen > rank) {
      result = -bucket_value(it->first);
      found = true;
    }
  }
  if (!found) {
    seen = saturating_add(seen, zero_count_);
    if (seen > rank) {
      result = 0;
      found = true;
    }
  }
  for (auto it = positive_.buckets().begin(); it != positive_.buckets().end() && !found; ++it) {
    seen = saturating_add(seen, it->second);
    if (seen > rank) {
      result = bucket_value(it->first);
      found = true;
    }
  }
  return std::clamp(result, min_, max_);
}

std::vector<std::pair<std::string_view, uint64_t>> ValueStats::top(size_t n) const {
  std::vector<std::pair<std::string_view, uint64_t>> all(values_.begin(), values_.end());
  auto before = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
  const size_t keep = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(keep), all.end(), before);
  all.resize(keep);
  return all;
}

uint64_t ValueStats::occurrences(std::string_view value) const {
  auto it = values_.find(hkey(value.substr(0, kValueBytes)));
  return it == values_.end() ? 0 : it->second;
}

}  // namespace tessera
