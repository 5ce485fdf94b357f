// Miner benchmark: Add throughput on pre-tokenized records, against baselines measured
// over the same bytes in the same process (a memchr line split and the tokenizer).
//
// Streams (deterministic):
//   realistic  hundreds of message shapes of 10 to 30 tokens with Zipf-like frequencies;
//              numbers, ids and paths already masked to placeholder tokens; some
//              positions vary over small word sets, so templates generalise.
//   crowded    shapes that share their first token and token count, over a small
//              vocabulary: one leaf holds hundreds of templates and uses its index.
//   churn      5000 shapes into a miner of 1000 templates, with Evict and with Pool:
//              the cost of batched eviction and of the overflow pool.
// Then memory per template (100k distinct templates of 20 tokens) and per token
// (2000 distinct lines of 2000 tokens in one leaf).
//
// Usage: bench_miner [records [realistic|crowded|churn|memory]]   (default 1000000, all)
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/freeze.hpp"
#include "core/miner/model.hpp"
#include "core/tokenizer.hpp"

using namespace tessera;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string word(std::mt19937_64& rng) {
  std::string w;
  const size_t len = 3 + rng() % 8;
  for (size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
  return w;
}

struct Shape {
  std::vector<std::string> fixed;         // empty string: variable position
  std::vector<std::vector<std::string>> choices;  // per variable position
};

// Records as one text with '\n' separators plus each record's token spans.
struct Stream {
  std::string text;
  std::vector<uint32_t> starts;      // record start offsets, plus the end
  std::vector<Span> spans;           // all records' spans, relative to their record
  std::vector<uint32_t> span_starts; // per record, plus the end
};

Stream generate(size_t records, size_t shapes, bool crowded, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> vocab;
  for (int i = 0; i < (crowded ? 120 : 3000); ++i) vocab.push_back(word(rng));
  const char* masks[] = {"<*>", "<NUM>", "<IP>", "<PATH>", "<UUID>", "<HEX>"};
  std::vector<std::string> components;
  for (int i = 0; i < 40; ++i) components.push_back(word(rng) + ":");

  std::vector<Shape> all(shapes);
  for (Shape& s : all) {
    const size_t n = crowded ? 20 : 10 + rng() % 21;
    s.fixed.resize(n);
    s.choices.resize(n);
    for (size_t i = 0; i < n; ++i) {
      if (i == 0) {
        s.fixed[i] = crowded ? "app:" : components[rng() % components.size()];
        continue;
      }
      const unsigned kind = rng() % 100;
      if (kind < 15) {
        s.fixed[i] = masks[rng() % 6];
      } else if (kind < 22 && !crowded) {
        const size_t k = 2 + rng() % 30;
        for (size_t c = 0; c < k; ++c) s.choices[i].push_back(vocab[rng() % vocab.size()]);
      } else {
        s.fixed[i] = vocab[rng() % vocab.size()];
      }
    }
  }
  // Zipf-like: shape k with weight 1 / (k + 1).
  std::vector<double> cdf(shapes);
  double sum = 0;
  for (size_t k = 0; k < shapes; ++k) cdf[k] = (sum += 1.0 / static_cast<double>(k + 1));
  Tokenizer tok = *Tokenizer::build(" ");
  Stream st;
  std::vector<Span> spans;
  for (size_t r = 0; r < records; ++r) {
    const double u = std::uniform_real_distribution<double>(0, sum)(rng);
    const size_t k = static_cast<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
    const Shape& s = all[std::min(k, shapes - 1)];
    const size_t start = st.text.size();
    st.starts.push_back(static_cast<uint32_t>(start));
    for (size_t i = 0; i < s.fixed.size(); ++i) {
      if (i) st.text.push_back(' ');
      st.text += s.choices[i].empty() ? s.fixed[i] : s.choices[i][rng() % s.choices[i].size()];
    }
    tok.tokenize(std::string_view(st.text).substr(start), spans);
    st.span_starts.push_back(static_cast<uint32_t>(st.spans.size()));
    st.spans.insert(st.spans.end(), spans.begin(), spans.end());
    st.text.push_back('\n');
  }
  st.starts.push_back(static_cast<uint32_t>(st.text.size()));
  st.span_starts.push_back(static_cast<uint32_t>(st.spans.size()));
  return st;
}

size_t memchr_lines(const std::string& text) {
  size_t lines = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
    if (!nl) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

struct Timing {
  double split_s, tokenize_s, add_s;
  size_t templates;
};

Timing run_once(const Stream& st, const MinerParams& params, uint64_t* evicted = nullptr) {
  const size_t records = st.starts.size() - 1;
  Timing t{};
  double t0 = now();
  volatile size_t lines = memchr_lines(st.text);
  t.split_s = now() - t0;
  (void)lines;

  Tokenizer tok = *Tokenizer::build(" ");
  std::vector<Span> spans;
  size_t tokens = 0;
  t0 = now();
  for (size_t r = 0; r < records; ++r) {
    tok.tokenize(std::string_view(st.text).substr(st.starts[r], st.starts[r + 1] - 1 - st.starts[r]), spans);
    tokens += spans.size();
  }
  t.tokenize_s = now() - t0;
  if (tokens == 0) std::abort();

  Miner m(params, 1);
  TokenizedText rec;
  t0 = now();
  for (size_t r = 0; r < records; ++r) {
    rec.text = std::string_view(st.text).substr(st.starts[r], st.starts[r + 1] - 1 - st.starts[r]);
    rec.spans.assign(st.spans.begin() + st.span_starts[r], st.spans.begin() + st.span_starts[r + 1]);
    m.add(rec, 0, static_cast<int64_t>(r), Level::Info, rec.text);
  }
  t.add_s = now() - t0;
  t.templates = m.templates().size();
  if (evicted) *evicted = m.evicted()[0];
  return t;
}

// Each figure is the best of three, to damp the noise of a shared machine.
constexpr int kRepeats = 3;

Timing run(const Stream& st, const MinerParams& params) {
  Timing best{1e9, 1e9, 1e9, 0};
  for (int rep = 0; rep < kRepeats; ++rep) {
    const Timing t = run_once(st, params);
    best.split_s = std::min(best.split_s, t.split_s);
    best.tokenize_s = std::min(best.tokenize_s, t.tokenize_s);
    best.add_s = std::min(best.add_s, t.add_s);
    best.templates = t.templates;
  }
  return best;
}

void report(const char* name, const Stream& st, const Timing& t) {
  const double records = static_cast<double>(st.starts.size() - 1);
  std::printf("%-11s %9.0f rec  %6.1f MB  add %6.2f Mrec/s  split %7.1f Mrec/s  tokenize %6.2f Mrec/s"
              "  add/split %.3f  add/tokenize %.3f  templates %zu\n",
              name, records, static_cast<double>(st.text.size()) / 1e6, records / t.add_s / 1e6,
              records / t.split_s / 1e6, records / t.tokenize_s / 1e6, t.split_s / t.add_s,
              t.tokenize_s / t.add_s, t.templates);
}

void memory_per_template() {
  const size_t count = 100000, n = 20;
  std::mt19937_64 rng(99);
  std::vector<std::string> vocab;
  for (int i = 0; i < 5000; ++i) vocab.push_back(word(rng));
  // Distinct first tokens spread templates over many leaves; sim_th 1 keeps them apart.
  std::string text;
  std::vector<std::string> texts(count);
  for (size_t i = 0; i < count; ++i) {
    std::string& s = texts[i];
    s = "c" + std::string(1, static_cast<char>('a' + i % 26)) + std::string(1, static_cast<char>('a' + (i / 26) % 26));
    for (size_t k = 1; k < n; ++k) s += " " + vocab[rng() % vocab.size()];
  }
  Tokenizer tok = *Tokenizer::build(" ");
  TokenizedText rec;
  const size_t before = mallinfo2().uordblks;
  double t0 = now();
  {
    Miner m(*build_params(4, 1.0, 1000, count, OnFull::Pool), 1);
    for (size_t i = 0; i < count; ++i) {
      tok.tokenize(texts[i], rec);
      m.add(rec, 0, std::nullopt, std::nullopt, texts[i]);
    }
    const double add_s = now() - t0;
    const size_t after = mallinfo2().uordblks;
    const double per = static_cast<double>(after - before) / static_cast<double>(m.templates().size());
    size_t example_bytes = 0;
    for (const auto& t : m.templates()) example_bytes += t.runs[0].example ? t.runs[0].example->capacity() : 0;
    t0 = now();
    auto frozen = freeze_miner(m);
    const double freeze_s = now() - t0;
    std::printf("memory     %zu templates of %zu tokens: %.0f bytes/template (%.0f of them the kept example);"
                " insert %.2f Mtpl/s; freeze %.0f ms\n",
                m.templates().size(), n, per, static_cast<double>(example_bytes) / static_cast<double>(count),
                static_cast<double>(count) / add_s / 1e6, freeze_s * 1e3);
    if (frozen.size() != m.templates().size()) std::abort();
  }
}

// Memory per token: distinct long lines that all fall into one leaf (same first
// token, no shared words), so every token is a template token and a leaf-index
// posting. Reported beside the text: the miner should hold the text plus at most 16
// bytes per token.
void memory_per_token() {
  const size_t lines = 2000, n = 2000;
  std::mt19937_64 rng(17);
  std::vector<std::string> texts(lines);
  size_t text_bytes = 0;
  for (auto& s : texts) {
    s = "x";
    for (size_t k = 1; k < n; ++k) s += " " + word(rng);
    text_bytes += s.size() - (n - 1);  // token bytes, without the separators
  }
  Tokenizer tok = *Tokenizer::build(" ");
  TokenizedText rec;
  malloc_trim(0);
  const size_t before = mallinfo2().uordblks;
  const double t0 = now();
  {
    Miner m(*build_params(4, 0.9, 100, lines, OnFull::Pool), 1);
    for (const auto& s : texts) {
      tok.tokenize(s, rec);
      m.add(rec, 0, std::nullopt, std::nullopt, std::string_view(s).substr(0, 0));
    }
    const double add_s = now() - t0;
    const size_t held = mallinfo2().uordblks - before;
    const double tokens = static_cast<double>(lines * n);
    std::printf("memory     %zu templates of %zu tokens in one leaf: %.1f MB held for %.1f MB of token text:"
                " %.1f bytes/token beyond the text, %.0f bytes/template; %.0f ms\n",
                m.templates().size(), n, static_cast<double>(held) / 1e6, static_cast<double>(text_bytes) / 1e6,
                (static_cast<double>(held) - static_cast<double>(text_bytes)) / tokens,
                static_cast<double>(held) / static_cast<double>(lines), add_s * 1e3);
    if (m.templates().size() != lines) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string only = argc > 2 ? argv[2] : "";
  const MinerParams params = *build_params(4, 0.4, 100, 50000, OnFull::Pool);
  if (only.empty() || only == "realistic" || only == "crowded") {
    const Stream realistic = generate(only == "crowded" ? 1 : records, 400, false, 1);
    const Timing a = run(realistic, params);
    if (only != "crowded") report("realistic", realistic, a);
    if (only != "realistic") {
      const Stream crowded = generate(records, 300, true, 2);
      const Timing b = run(crowded, params);
      report("crowded", crowded, b);
      if (only.empty())
        std::printf("crowded/realistic add time per record: %.2fx\n",
                    (b.add_s / static_cast<double>(crowded.starts.size() - 1)) /
                        (a.add_s / static_cast<double>(realistic.starts.size() - 1)));
    }
  }
  if (only.empty() || only == "churn") {
    const Stream churn = generate(records, 5000, false, 3);
    for (OnFull mode : {OnFull::Evict, OnFull::Pool}) {
      uint64_t evicted = 0;
      const Timing t = run_once(churn, *build_params(4, 0.4, 100, 1000, mode), &evicted);
      report(mode == OnFull::Evict ? "churn/evict" : "churn/pool", churn, t);
      if (mode == OnFull::Evict) std::printf("           evicted %llu templates\n", static_cast<unsigned long long>(evicted));
    }
  }
  if (only.empty() || only == "memory") {
    memory_per_template();
    memory_per_token();
  }
  return 0;
}
