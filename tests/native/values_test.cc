// Value statistics and presence sets: the numeric test, quantiles against exact
// percentiles of random data, the caps of the value map and of presence sets and the
// shared presence budget at their edges, merging, and Difference.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/default_masks.hpp"
#include "core/extractor.hpp"
#include "core/presence.hpp"
#include "core/short_equal.hpp"
#include "core/values.hpp"
#include "core/wildcard.hpp"

namespace tessera {
namespace {

TEST(ValueStats, NumericTest) {
  struct Case {
    std::string value;
    bool numeric;
    double x;
  };
  const std::vector<Case> cases = {
      {"-12.5", true, -12.5},  {"0", true, 0},       {"007", true, 7},         {"12.", false, 0},
      {".5", false, 0},        {"1e5", false, 0},    {"-", false, 0},          {"", false, 0},
      {"+1", false, 0},        {"1.2.3", false, 0},  {"-.5", false, 0},        {"12 ", false, 0},
      {std::string(32, '9'), true, 1e32},            {std::string(33, '1'), false, 0},
  };
  for (const Case& c : cases) {
    double x = -1;
    EXPECT_EQ(parse_numeric(c.value, &x), c.numeric) << c.value;
    if (c.numeric) {
      EXPECT_DOUBLE_EQ(x, c.x) << c.value;
    }
    // Numeric or not, every value is counted as a value.
    ValueStats s;
    s.record(c.value);
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ(s.numeric_count(), c.numeric ? 1u : 0u) << c.value;
    EXPECT_EQ(s.occurrences(c.value), 1u) << c.value;
  }
}

// The reading of numbers gives, bit for bit, the correctly rounded double of the
// general reader, for every digit count (the short ones take a quicker road).
TEST(ValueStats, NumericReadingIsCorrectlyRounded) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::string v = rng() % 2 ? "-" : "";
    const size_t int_digits = 1 + rng() % 20;
    for (size_t d = 0; d < int_digits; ++d) v.push_back(static_cast<char>('0' + rng() % 10));
    if (rng() % 2) {
      v.push_back('.');
      const size_t frac_digits = 1 + rng() % 16;
      for (size_t d = 0; d < frac_digits; ++d) v.push_back(static_cast<char>('0' + rng() % 10));
    }
    if (v.size() > kNumericBytes) continue;
    double want = 0, got = 0;
    std::from_chars(v.data(), v.data() + v.size(), want);
    ASSERT_TRUE(parse_numeric(v, &got)) << v;
    ASSERT_EQ(std::memcmp(&want, &got, sizeof want), 0) << v << " " << want << " " << got;
  }
}

// A value seen again counts in the numeric summary exactly as the first time, also
// once the map is full and new values go untracked.
TEST(ValueStats, RepeatedNumbersCountEveryTime) {
  ValueStats s;
  for (int i = 0; i < 1000; ++i) s.record("w" + std::to_string(i));  // fills the map
  ValueStats t;
  const std::vector<std::string> stream = {"5", "-2.5", "0", "5", "0.0000000001", "5", "-2.5", "1e3"};
  for (int round = 0; round < 3; ++round)
    for (const std::string& v : stream) {
      s.record(v);
      t.record(v);
    }
  for (const ValueStats* v : {&s, &t}) {
    EXPECT_EQ(v->numeric_count(), 21u);
    EXPECT_EQ(v->zero_count(), 6u);
    EXPECT_DOUBLE_EQ(v->sum(), 3 * (15 - 5 + 1e-10));
    EXPECT_EQ(v->min(), -2.5);
    EXPECT_EQ(v->max(), 5);
    const auto& pos = v->positive().buckets();
    const auto& neg = v->negative().buckets();
    ASSERT_EQ(pos.size(), 1u);
    EXPECT_EQ(pos[0], (std::pair<int32_t, uint64_t>{bucket_of(5), 9}));
    ASSERT_EQ(neg.size(), 1u);
    EXPECT_EQ(neg[0], (std::pair<int32_t, uint64_t>{bucket_of(2.5), 6}));
  }
  EXPECT_EQ(s.untracked(), 24u);
  EXPECT_EQ(t.occurrences("5"), 9u);
}

// The inline comparison that value keys and template tokens go through: every length
// up to past the word loop's limit, equal, and unequal at each single byte.
TEST(ShortEqual, EveryLengthAndEveryDifferingByte) {
  std::string a, b;
  for (size_t n = 0; n <= 80; ++n) {
    a.assign(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    b = a;
    ASSERT_TRUE(short_equal(a, b)) << n;
    for (size_t i = 0; i < n; ++i) {
      b[i] ^= 0x20;
      EXPECT_FALSE(short_equal(a, b)) << n << " differing at " << i;
      b[i] = a[i];
    }
  }
  EXPECT_FALSE(short_equal("abc", "abcd"));
}

TEST(ValueStats, BoundaryTable) {
  const auto& b = bucket_boundaries();
  EXPECT_EQ(b[kBucketOne], 1.0);
  EXPECT_NEAR(b[0], 1e-9, 2e-11);
  EXPECT_NEAR(b[kBucketCount - 1] / 1e15, 1.0, 0.1);  // about 1.05e15
  for (size_t i = 1; i < kBucketCount; ++i) ASSERT_LT(b[i - 1], b[i]);
  // Boundaries strictly below: a boundary itself falls in the bucket it closes.
  EXPECT_EQ(bucket_of(1.0), 0);
  EXPECT_EQ(bucket_of(1.0000001), 1);
  EXPECT_EQ(bucket_of(1e30), static_cast<int32_t>(kBucketCount) - 1 - kBucketOne);
  // The definition, by search, on every boundary, its neighbours and random values.
  auto by_search = [&](double a) {
    a = std::min(a, b.back());
    return static_cast<int32_t>(std::lower_bound(b.begin(), b.end(), a) - b.begin()) - kBucketOne;
  };
  std::vector<double> xs;
  for (double x : b) xs.insert(xs.end(), {x, std::nextafter(x, 0.0), std::nextafter(x, 1e300)});
  std::mt19937_64 rng(1);
  for (int i = 0; i < 100000; ++i) xs.push_back(std::pow(10.0, -9.5 + 26.0 * std::uniform_real_distribution<>()(rng)));
  for (double x : xs) ASSERT_EQ(bucket_of(x), by_search(x)) << x;
}

std::string format_number(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", x);
  return buf;
}

double exact_quantile(std::vector<double> xs, double q) {
  std::sort(xs.begin(), xs.end());
  return xs[static_cast<size_t>(std::floor(static_cast<double>(xs.size() - 1) * q))];
}

TEST(ValueStats, QuantilesWithinBucketPrecision) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Dist {
    const char* name;
    std::function<double()> draw;
  };
  const std::vector<Dist> dists = {
      {"uniform", [&] { return 1000 * unit(rng); }},
      {"heavy-tailed", [&] { return 1.0 / std::pow(1.0 - unit(rng), 1.5); }},  // Pareto, alpha 2/3
      {"constant", [&] { return 42.5; }},
      {"negative", [&] { return -5000 * unit(rng) - 0.01; }},
      {"both signs", [&] { return 2000 * unit(rng) - 1000; }},
      {"with zeros", [&] { return unit(rng) < 0.3 ? 0.0 : 50 * unit(rng); }},
      {"huge", [&] { return std::pow(10.0, 9 + 6 * unit(rng)); }},  // up to 1e15, the last boundary
  };
  for (const Dist& d : dists) {
    for (size_t n : {1, 2, 37, 5000}) {
      ValueStats s;
      std::vector<double> xs;
      for (size_t i = 0; i < n; ++i) {
        const std::string v = format_number(d.draw());
        double x;
        ASSERT_TRUE(parse_numeric(v, &x)) << v;
        xs.push_back(x);
        s.record(v);
      }
      for (double q : {0.5, 0.9, 0.99}) {
        const double exact = exact_quantile(xs, q);
        const double est = s.quantile(q);
        EXPECT_LE(std::fabs(est - exact), 0.025 * std::fabs(exact) + 1e-12)
            << d.name << " n=" << n << " q=" << q << " exact=" << exact << " est=" << est;
        EXPECT_GE(est, s.min());
        EXPECT_LE(est, s.max());
      }
    }
  }
}

TEST(ValueStats, QuantileEdges) {
  ValueStats zeros;
  for (int i = 0; i < 10; ++i) zeros.record(i % 2 ? "0" : "-0.0000000001");
  for (double q : {0.5, 0.9, 0.99}) EXPECT_EQ(zeros.quantile(q), 0.0);
  EXPECT_EQ(zeros.zero_count(), 10u);

  ValueStats one;
  one.record("100");
  for (double q : {0.5, 0.9, 0.99}) EXPECT_EQ(one.quantile(q), 100.0);

  // Beyond the last boundary every number shares the top bucket; the result stays
  // within [min, max].
  ValueStats beyond;
  for (const char* v : {"2000000000000000", "50000000000000000", "900000000000000000"}) beyond.record(v);
  for (double q : {0.5, 0.9, 0.99}) {
    EXPECT_GE(beyond.quantile(q), 2e15);
    EXPECT_LE(beyond.quantile(q), 9e17);
  }
}

TEST(ValueStats, ValueMapCapAndCut) {
  ValueStats s;
  for (int i = 0; i < 1000; ++i) s.record("v" + std::to_string(i));
  EXPECT_EQ(s.distinct(), 1000u);
  EXPECT_EQ(s.untracked(), 0u);
  s.record("new");  // the 1001st distinct value
  s.record("new");
  s.record("v5");   // a held value is still counted
  EXPECT_EQ(s.distinct(), 1000u);
  EXPECT_EQ(s.untracked(), 2u);
  EXPECT_EQ(s.occurrences("new"), 0u);
  EXPECT_EQ(s.occurrences("v5"), 2u);
  EXPECT_EQ(s.count(), 1003u);

  ValueStats cut;
  const std::string stem(64, 'x');
  cut.record(stem + "a");
  cut.record(stem + "b");
  EXPECT_EQ(cut.distinct(), 1u);
  EXPECT_EQ(cut.occurrences(stem), 2u);
  EXPECT_EQ(cut.top(10)[0].first, stem);
}

TEST(ValueStats, TopOrder) {
  ValueStats s;
  // 25 distinct values; counts 1..3, several ties.
  for (int i = 0; i < 25; ++i)
    for (int k = 0; k <= i % 3; ++k) s.record("k" + std::to_string(i));
  const auto top = s.top(10);
  ASSERT_EQ(top.size(), 10u);
  for (size_t i = 1; i < top.size(); ++i) {
    EXPECT_TRUE(top[i - 1].second > top[i].second ||
                (top[i - 1].second == top[i].second && top[i - 1].first < top[i].first));
  }
  EXPECT_EQ(top[0], (std::pair<std::string_view, uint64_t>{"k11", 3}));
}

TEST(ValueStats, MergeEqualsOneStreamAndFillsInByteOrder) {
  std::mt19937_64 rng(3);
  std::vector<std::string> stream;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t r = rng() % 400;
    stream.push_back(r % 3 == 0 ? "w" + std::to_string(r) : format_number(static_cast<double>(r) - 150.5));
  }
  ValueStats whole;
  for (const auto& v : stream) whole.record(v);
  for (size_t cut : {size_t{0}, size_t{1}, size_t{1234}, stream.size()}) {
    ValueStats a, b;
    for (size_t i = 0; i < stream.size(); ++i) (i < cut ? a : b).record(stream[i]);
    a.merge(std::move(b));
    EXPECT_EQ(a.count(), whole.count());
    EXPECT_EQ(a.numeric_count(), whole.numeric_count());
    EXPECT_EQ(a.top(1000), whole.top(1000));
    EXPECT_DOUBLE_EQ(a.min(), whole.min());
    EXPECT_DOUBLE_EQ(a.max(), whole.max());
    EXPECT_NEAR(a.sum(), whole.sum(), 1e-6);
    EXPECT_EQ(a.positive().buckets(), whole.positive().buckets());
    EXPECT_EQ(a.negative().buckets(), whole.negative().buckets());
    for (double q : {0.5, 0.9, 0.99}) EXPECT_EQ(a.quantile(q), whole.quantile(q));
  }

  // A full map takes the later keys in byte order: "a" fits, "b" goes untracked.
  ValueStats full, later;
  for (int i = 0; i < 999; ++i) full.record("v" + std::to_string(i));
  later.record("b");
  later.record("b");
  later.record("a");
  later.record("v1");
  full.merge(std::move(later));
  EXPECT_EQ(full.distinct(), 1000u);
  EXPECT_EQ(full.occurrences("a"), 1u);
  EXPECT_EQ(full.occurrences("b"), 0u);
  EXPECT_EQ(full.occurrences("v1"), 2u);
  EXPECT_EQ(full.untracked(), 2u);
}

void fill(PresencePool& pool, uint32_t set, const std::string& prefix, int n) {
  for (int i = 0; i < n; ++i) pool.record(set, prefix + std::to_string(i));
}

TEST(Presence, SharedBudgetAtItsEdge) {
  PresencePool pool(10);
  const uint32_t a = pool.add_set(), b = pool.add_set();
  fill(pool, a, "a", 6);
  fill(pool, b, "b", 4);
  pool.record(a, "a0");  // known values never touch the budget
  EXPECT_EQ(pool.total(), 10u);
  EXPECT_FALSE(pool.set(a).capped());
  EXPECT_FALSE(pool.set(b).capped());

  pool.record(b, "b-new");  // the 11th entry: the largest set goes first
  EXPECT_TRUE(pool.set(a).capped());
  EXPECT_EQ(pool.set(a).size(), 0u);
  EXPECT_EQ(pool.set(a).peak(), 6u);
  EXPECT_EQ(pool.set(b).size(), 5u);
  EXPECT_EQ(pool.total(), 5u);
  pool.record(a, "a-late");  // a capped set ignores everything
  EXPECT_EQ(pool.set(a).size(), 0u);
  EXPECT_EQ(pool.total(), 5u);

  // The set about to grow may be the largest itself: then the value is dropped.
  PresencePool self(10);
  const uint32_t x = self.add_set(), y = self.add_set();
  fill(self, x, "x", 7);
  fill(self, y, "y", 3);
  self.record(x, "x-new");
  EXPECT_TRUE(self.set(x).capped());
  EXPECT_EQ(self.set(x).peak(), 7u);
  EXPECT_EQ(self.total(), 3u);

  // Equal sizes: the first set goes.
  PresencePool tie(10);
  const uint32_t p = tie.add_set(), q = tie.add_set();
  fill(tie, p, "p", 5);
  fill(tie, q, "q", 5);
  tie.record(q, "q-new");
  EXPECT_TRUE(tie.set(p).capped());
  EXPECT_EQ(tie.set(q).size(), 6u);
}

TEST(Presence, SetCapAtOneMillion) {
  PresencePool pool(kTotalPresenceBudget);
  const uint32_t s = pool.add_set();
  fill(pool, s, "", static_cast<int>(kMaxPresenceEntries));
  EXPECT_FALSE(pool.set(s).capped());
  EXPECT_EQ(pool.set(s).size(), kMaxPresenceEntries);
  pool.record(s, "7");  // present: counted, not capped
  EXPECT_FALSE(pool.set(s).capped());
  pool.record(s, "one more");
  EXPECT_TRUE(pool.set(s).capped());
  EXPECT_EQ(pool.set(s).peak(), kMaxPresenceEntries);
  EXPECT_EQ(pool.total(), 0u);
}

TEST(Presence, MergeAndCounts) {
  PresencePool into(100), from(100);
  const uint32_t i = into.add_set(), f = from.add_set();
  for (const char* v : {"a", "b", "a"}) into.record(i, v);
  for (const char* v : {"b", "c", "c", "c"}) from.record(f, v);
  into.merge(i, from.set(f));
  std::vector<std::pair<std::string_view, uint32_t>> seen;
  for (const auto& e : into.set(i).entries()) seen.emplace_back(into.set(i).value(e), e.count);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string_view, uint32_t>>{{"a", 2}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(into.total(), 3u);

  // A capped set of the later collector caps the earlier one; its peak is kept.
  PresencePool small(2);
  const uint32_t c1 = small.add_set(), c2 = small.add_set();
  fill(small, c1, "z", 2);
  small.record(c2, "w");  // caps c1 (peak 2)
  PresencePool target(100);
  const uint32_t t = target.add_set();
  fill(target, t, "t", 1);
  target.merge(t, small.set(c1));
  EXPECT_TRUE(target.set(t).capped());
  EXPECT_EQ(target.set(t).peak(), 2u);
  EXPECT_EQ(target.total(), 0u);
}

TEST(Presence, DifferenceKeepsTheTenLargest) {
  PresencePool pool(1000);
  const uint32_t a = pool.add_set(), b = pool.add_set();
  // In a: v0..v11 with counts 1..12, except v4 with 4 like v3; s0, s1 in both.
  for (int i = 0; i < 12; ++i)
    for (int k = 0; k <= (i == 4 ? 3 : i); ++k) pool.record(a, "v" + std::to_string(i));
  for (const char* v : {"s0", "s1"}) {
    pool.record(a, v);
    pool.record(b, v);
  }
  pool.record(b, "only-b");
  const PresenceDifference d = presence_difference(pool.set(a), pool.set(b));
  EXPECT_EQ(d.count, 12u);
  ASSERT_EQ(d.top.size(), 10u);
  EXPECT_EQ(d.top[0], (std::pair<std::string_view, uint32_t>{"v11", 12}));
  // Equal counts by bytes: v3 before v4.
  EXPECT_EQ(d.top[7], (std::pair<std::string_view, uint32_t>{"v3", 4}));
  EXPECT_EQ(d.top[8], (std::pair<std::string_view, uint32_t>{"v4", 4}));
  EXPECT_EQ(d.top[9], (std::pair<std::string_view, uint32_t>{"v2", 3}));
  const PresenceDifference back = presence_difference(pool.set(b), pool.set(a));
  EXPECT_EQ(back.count, 1u);
  EXPECT_EQ(back.top[0].first, "only-b");
}

// Extraction on random messages against templates made from their own masked tokens,
// some turned into "<*>": every message fits; a wildcard over a token the masker left
// alone gives that token; a constant token gives each of its replacements' texts; and
// every value lies inside the message.
TEST(Parameters, ExtractFromOwnTemplates) {
  const auto rules = default_rules();
  Masker masker = std::move(Masker::compile(rules)).value();
  const Tokenizer tokenizer = std::move(Tokenizer::build(" =:,")).value();
  const std::vector<std::string> pieces = {"user", "id=", "42", "-7.5", "10.0.0.1:80", "/var/log/x", "0x1f", " ",
                                           " ", "=", ":", ",", "2024-01-02T03:04:05Z", "a1b2", "\xc3\xa9",
                                           "123e4567-e89b-12d3-a456-426614174000", "x9", "::"};
  std::mt19937_64 rng(9);
  ExtractScratch scratch, own;
  std::vector<ParamSpan> params;
  for (int i = 0; i < 20000; ++i) {
    std::string message;
    for (size_t k = rng() % 12; k > 0; --k) message += pieces[rng() % pieces.size()];
    masker.mask_with_spans(message, own.masked, own.replacements);
    tokenizer.tokenize(own.masked, own.tokens);
    std::vector<std::string> tokens;
    std::vector<bool> wild;
    for (size_t t = 0; t < own.tokens.size(); ++t) {
      wild.push_back(rng() % 3 == 0);
      tokens.emplace_back(wild.back() ? std::string(kWildcard) : std::string(own.tokens.token(t)));
    }
    const std::vector<std::string_view> views(tokens.begin(), tokens.end());
    ASSERT_TRUE(extract_parameters(masker, tokenizer, views, message, scratch, params)) << message;
    // Known to fit, the walk of the wildcard positions and replacements alone gives
    // the same parameters.
    std::vector<uint32_t> positions;
    for (size_t t = 0; t < wild.size(); ++t)
      if (wild[t]) positions.push_back(static_cast<uint32_t>(t));
    std::vector<ParamSpan> fitted;
    extract_fitted(positions, own.tokens, own.replacements, fitted);
    ASSERT_EQ(fitted.size(), params.size()) << message;
    for (size_t k = 0; k < params.size(); ++k) {
      ASSERT_EQ(std::tie(fitted[k].position, fitted[k].rule, fitted[k].start, fitted[k].end),
                std::tie(params[k].position, params[k].rule, params[k].start, params[k].end))
          << message << " parameter " << k;
    }
    size_t wildcards = 0;
    for (const ParamSpan& p : params) {
      ASSERT_LE(p.start, p.end);
      ASSERT_LE(p.end, message.size());
      ASSERT_LT(p.position, tokens.size());
      const std::string_view value = std::string_view(message).substr(p.start, p.end - p.start);
      if (p.rule == kWildcardRule) {
        ASSERT_TRUE(wild[p.position]);
        ++wildcards;
        const Span t = own.tokens.spans[p.position];
        const bool replaced = std::any_of(own.replacements.begin(), own.replacements.end(), [&](const MaskSpan& r) {
          return r.out_start < t.end && r.out_end > t.start;
        });
        if (!replaced) {
          ASSERT_EQ(value, own.tokens.token(p.position)) << message;
        }
      } else {
        ASSERT_FALSE(wild[p.position]);
        const bool found = std::any_of(own.replacements.begin(), own.replacements.end(), [&](const MaskSpan& r) {
          return r.in_start == p.start && r.in_end == p.end && r.rule == p.rule;
        });
        ASSERT_TRUE(found) << message;
      }
    }
    ASSERT_EQ(wildcards, static_cast<size_t>(std::count(wild.begin(), wild.end(), true)));
  }
}

}  // namespace
}  // namespace tessera
