// Times the set-based template matchers (jaccard, jaccard_idf, overlap) at threshold
// 0.5 on 20,000 before and 20,000 after templates, and against the baseline of the
// same process: a brute-force matcher that scores every pair of a smaller input (and
// whose pairs the fast one must reproduce exactly).
//
// Templates are generated deterministically in the shape a miner produces: a
// component's own words, then words of a shared Zipf-distributed vocabulary (a few
// very common ones such as "the", "to", "failed"), with "<*>" at about one position in
// five. The after list holds edited copies of before templates (a token replaced,
// inserted or dropped) and fresh templates.
//
// Usage: bench_compare [templates per side, default 20000] [baseline size, default 2000]
//                      [threshold, default 0.5]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/compare/matcher.hpp"
#include "core/compare/sets.hpp"

namespace {

using tessera::compare::Candidate;
using tessera::compare::Matcher;
using tessera::compare::TemplatePair;
using tessera::compare::TokenSets;

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {
    static const char* kCommon[] = {"the", "to", "from", "for", "in", "of", "failed", "error", "request",
                                    "connection", "user", "with", "on", "at", "is", "not", "session", "id"};
    for (const char* w : kCommon) vocabulary_.emplace_back(w);
    for (int k = 0; k < 6000; ++k) vocabulary_.push_back("w" + std::to_string(k));
    // Zipf weights: word k drawn with probability proportional to 1 / (k + 1).
    std::vector<double> weights;
    for (size_t k = 0; k < vocabulary_.size(); ++k) weights.push_back(1.0 / static_cast<double>(k + 1));
    zipf_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
    for (int c = 0; c < 800; ++c) {
      std::vector<std::string> own;
      const int n = 1 + static_cast<int>(rng_() % 3);
      for (int k = 0; k < n; ++k) own.push_back("c" + std::to_string(c) + "_" + std::to_string(k));
      components_.push_back(std::move(own));
    }
  }

  std::vector<std::string> fresh_tokens() {
    const auto& own = components_[rng_() % components_.size()];
    std::vector<std::string> t(own.begin(), own.begin() + 1 + static_cast<long>(rng_() % own.size()));
    const int extra = 2 + static_cast<int>(rng_() % 12);
    for (int k = 0; k < extra; ++k) t.push_back(word());
    return t;
  }

  std::vector<std::string> edited(std::vector<std::string> t) {
    const int edits = 1 + static_cast<int>(rng_() % 2);
    for (int e = 0; e < edits; ++e) {
      const size_t pos = rng_() % t.size();
      switch (rng_() % 3) {
        case 0: t[pos] = word(); break;
        case 1: t.insert(t.begin() + static_cast<long>(pos), word()); break;
        default: if (t.size() > 2) t.erase(t.begin() + static_cast<long>(pos)); break;
      }
    }
    return t;
  }

  static std::string join(const std::vector<std::string>& t) {
    std::string s;
    for (const auto& w : t) {
      if (!s.empty()) s += ' ';
      s += w;
    }
    return s;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::string word() { return rng_() % 5 == 0 ? "<*>" : vocabulary_[zipf_(rng_)]; }

  std::mt19937_64 rng_;
  std::vector<std::string> vocabulary_;
  std::vector<std::vector<std::string>> components_;
  std::discrete_distribution<size_t> zipf_;
};

struct Lists {
  std::vector<std::string> before, after;
};

Lists generate(size_t n, uint64_t seed) {
  Generator g(seed);
  Lists l;
  std::vector<std::vector<std::string>> tokens;
  for (size_t k = 0; k < n; ++k) tokens.push_back(g.fresh_tokens());
  for (const auto& t : tokens) l.before.push_back(Generator::join(t));
  for (size_t k = 0; k < n; ++k) {
    const bool edit = g.rng()() % 10 < 6;
    l.after.push_back(Generator::join(edit ? g.edited(tokens[g.rng()() % n]) : g.fresh_tokens()));
  }
  return l;
}

std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The baseline: score every pair, keep those at the threshold, assign greedily.
std::vector<TemplatePair> brute_force(const std::string& kind, const Lists& l, double t) {
  const auto before = views(l.before), after = views(l.after);
  const TokenSets sets = TokenSets::build(before, after);
  const uint32_t min_size = kind == "overlap" ? 3 : 0;
  std::vector<Candidate> candidates;
  for (uint32_t i = 0; i < sets.before_count(); ++i) {
    const auto a = sets.before(i);
    if (a.size() < min_size) continue;
    for (uint32_t j = 0; j < sets.after_count(); ++j) {
      const auto b = sets.after(j);
      if (b.size() < min_size) continue;
      size_t x = 0, y = 0, common = 0;
      double wc = 0, wu = 0;
      while (x < a.size() && y < b.size()) {
        if (a[x] < b[y]) {
          wu += sets.weight(a[x++]);
        } else if (b[y] < a[x]) {
          wu += sets.weight(b[y++]);
        } else {
          const double w = sets.weight(a[x]);
          wc += w, wu += w, ++common, ++x, ++y;
        }
      }
      for (; x < a.size(); ++x) wu += sets.weight(a[x]);
      for (; y < b.size(); ++y) wu += sets.weight(b[y]);
      double score;
      if (kind == "jaccard") {
        const size_t all = a.size() + b.size() - common;
        score = all ? static_cast<double>(common) / static_cast<double>(all) : 0.0;
      } else if (kind == "overlap") {
        score = static_cast<double>(common) / static_cast<double>(std::min(a.size(), b.size()));
      } else {
        score = wu > 0 ? wc / wu : 0.0;
      }
      if (t <= 0 || score >= t) candidates.push_back({score, i, j});
    }
  }
  // The whole list as one batch, every template on its own.
  tessera::compare::Assignment assignment(sets, SIZE_MAX, false);
  assignment.accept(candidates);
  if (t <= 0) assignment.fill_zero(min_size);
  return std::move(assignment).pairs();
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const size_t small = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  const double t = argc > 3 ? std::strtod(argv[3], nullptr) : 0.5;
  const Lists big = generate(n, 7), little = generate(small, 11);
  std::printf("threshold %.2f; %zu x %zu templates, baseline (all pairs) on %zu x %zu\n", t, n, n, small, small);
  std::printf("%-12s %10s %8s %12s %13s %10s %14s %14s\n", "kind", "fast big s", "pairs", "fast small s",
              "brute small s", "brute/fast", "est. brute big", "est. big ratio");
  int failures = 0;
  for (const std::string kind : {"jaccard", "jaccard_idf", "overlap"}) {
    const Matcher m = std::move(Matcher::from_name(kind, t, std::nullopt)).value();
    std::vector<TemplatePair> pairs, fast_small, slow_small;
    const double big_s = seconds([&] { pairs = m.match(views(big.before), views(big.after)); });
    const double fast_s = seconds([&] { fast_small = m.match(views(little.before), views(little.after)); });
    const double slow_s = seconds([&] { slow_small = brute_force(kind, little, t); });
    if (fast_small != slow_small) {
      std::printf("%s: the fast matcher and the brute-force one disagree\n", kind.c_str());
      ++failures;
    }
    // All-pairs work grows with the product of the list sizes.
    const double scale = static_cast<double>(n) * static_cast<double>(n) /
                         (static_cast<double>(small) * static_cast<double>(small));
    std::printf("%-12s %10.3f %8zu %12.4f %13.3f %9.0fx %13.1fs %13.0fx\n", kind.c_str(), big_s, pairs.size(),
                fast_s, slow_s, slow_s / fast_s, slow_s * scale, slow_s * scale / big_s);
  }
  return failures == 0 ? 0 : 1;
}
