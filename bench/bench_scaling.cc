// Growth of the costs that hostile input can drive: masking with checked rules
// (luhn, iban) and counted repetitions over adversarial text, and the set matchers
// (jaccard, overlap) over many similar templates. Each case runs on inputs of 1x,
// 4x and 16x a base size; linear work keeps the 16x/1x time ratio near 16 (within
// 20x counts as linear), quadratic work goes towards 256.
//
// The binary-coded templates are the matchers' hard case: every template differs
// from every other in tokens that half of them hold, so finding a template's best
// partner is a search among near-equal bit patterns, and the prefix filter still
// compares most pairs (the ratio stays well above 20).
//
//   bench_scaling [base kilobytes]   (default 10)
//
// Times are thread CPU time, best of three runs.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compare/matcher.hpp"
#include "core/masker.hpp"

using namespace tessera;

namespace {

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double best(const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double t0 = cpu_seconds();
    f();
    b = std::min(b, cpu_seconds() - t0);
  }
  return b;
}

void row(const char* name, const std::function<double(size_t)>& at_scale) {
  double t[3];
  const size_t scales[3] = {1, 4, 16};
  for (int i = 0; i < 3; ++i) t[i] = at_scale(scales[i]);
  std::printf("%-38s %10.4f %10.4f %10.4f   x%6.1f  x%6.1f\n", name, t[0], t[1], t[2], t[1] / t[0], t[2] / t[0]);
  std::fflush(stdout);
}

MaskRule rule(std::string pattern, std::optional<MaskCheck> check) {
  return MaskRule{"r", std::move(pattern), "<R>", true, check};
}

void mask_case(const char* name, MaskRule r, size_t base, const std::function<std::string(size_t)>& text) {
  auto masker = Masker::compile(std::vector<MaskRule>{std::move(r)});
  if (!masker.ok()) {
    std::printf("%-38s cannot compile: %s\n", name, masker.error().message().c_str());
    return;
  }
  row(name, [&](size_t scale) {
    const std::string in = text(base * scale);
    std::string out;
    return best([&] { masker->mask(in, out); });
  });
}

std::vector<std::string> similar(size_t n, const char* side) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(std::string(side) + std::to_string(i) + " job " + std::to_string(i % 7) + " on host " +
                  std::to_string(i % 11) + " took <*> ms at step " + std::to_string(i % 13) + " of phase alpha");
  return out;
}

// Templates that differ in shared tokens only: template i spells its index in
// binary, one token per bit ("f3=1"), beside its own id and the words all share.
// Every template is then distinct beyond its id, and every bit token is held by
// about half of them, so no token is rare enough to narrow the search.
std::vector<std::string> binary_coded(size_t n, const char* side) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string t = std::string(side) + std::to_string(i) + " request took <*> ms";
    for (size_t bit = 0; (size_t{1} << bit) < n; ++bit)
      t += " f" + std::to_string(bit) + "=" + std::to_string((i >> bit) & 1);
    out.push_back(std::move(t));
  }
  return out;
}

using Corpus = std::vector<std::string> (*)(size_t, const char*);

void match_case(const char* name, const char* kind, double threshold, size_t base, Corpus corpus) {
  auto m = compare::Matcher::from_name(kind, threshold, std::nullopt);
  row(name, [&](size_t scale) {
    const auto before = corpus(base * scale, "b"), after = corpus(base * scale, "a");
    const std::vector<std::string_view> b(before.begin(), before.end()), a(after.begin(), after.end());
    return best([&] { (void)m->match(b, a); });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const size_t kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const size_t bytes = kb * 1000;
  std::printf("%-38s %10s %10s %10s   %7s  %7s\n", "case (seconds)", "1x", "4x", "16x", "4x/1x", "16x/1x");
  mask_case("luhn \\d[\\d ]{11,}\\d, digits", rule(R"(\d[\d ]{11,}\d)", MaskCheck::Luhn), bytes,
            [](size_t n) { return std::string(n, '1'); });
  mask_case("iban [A-Z]{2}\\d{2}[A-Z0-9 ]{11,}", rule(R"([A-Z]{2}\d{2}[A-Z0-9 ]{11,})", MaskCheck::Iban), bytes,
            [](size_t n) {
              std::string s;
              while (s.size() < n) s += "GB00";
              return s;
            });
  mask_case("counted a{1,1000}b, a's", rule("a{1,1000}b", std::nullopt), bytes,
            [](size_t n) { return std::string(n, 'a'); });
  mask_case("counted ba{1,1000}, ba's", rule("ba{1,1000}", std::nullopt), bytes, [](size_t n) {
    std::string s;
    while (s.size() < n) s += "b" + std::string(1200, 'a');
    return s;
  });
  const size_t templates = std::max<size_t>(kb * 10, 10);
  match_case("jaccard 0.3, similar templates", "jaccard", 0.3, templates, similar);
  match_case("overlap 0.3, similar templates", "overlap", 0.3, templates, similar);
  match_case("jaccard 0.3, binary-coded templates", "jaccard", 0.3, templates, binary_coded);
  match_case("overlap 0.3, binary-coded templates", "overlap", 0.3, templates, binary_coded);
  return 0;
}
