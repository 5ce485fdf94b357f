// Matching benchmark: records matched per second against a miner of about 1,000 and
// of about 100,000 templates, beside mining the same input in the same run.
//
// For each template count K it writes a corpus of K message shapes (a few hundred
// pseudo-words, 3 to 14 tokens, numbers, addresses and hex ids in the variable
// places; default rules, plain format, default parameters), mines it on one thread
// into the miner that plays the saved state, then matches the same file against it
// with the matching driver (similar mode, then exact mode). It prints records/s for
// mining and matching, their ratio, a memchr line split of the file as the floor,
// and the resident memory before and after matching (matching keeps one accumulator
// entry per template hit, so memory does not grow with the input).
//
//   bench_match [MB=64] [K...=1000 100000]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "mining_request.hpp"
#include "core/default_masks.hpp"
#include "engine/counting.hpp"
#include "engine/sequential.hpp"

using namespace tessera;

namespace {

// Wall time of the memchr line split of the file (0 when it cannot be read).
double memchr_split(const std::string& path) {
  const double t0 = monotonic_seconds();
  return bench::memchr_lines(path) ? monotonic_seconds() - t0 : 0;
}

// Current and peak resident set in MiB.
double rss_mib() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}
double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A pronounceable word without digits, so that the tree keys it literally.
std::string word(bench::Rng& r) {
  static const char* kSyl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "xe", "zu", "por", "quel", "dran",
                               "shi", "ble", "gor"};
  std::string w;
  for (uint64_t i = 0, n = 1 + r.below(3); i < n; ++i) w += kSyl[r.below(16)];
  return w;
}

// K shapes: a component word, then 2 to 13 tokens of which up to three are
// variable (-1 number, -2 address, -3 hex id).
struct Shapes {
  std::vector<std::vector<std::string>> words;
  std::vector<std::vector<int>> kinds;
};

Shapes make_shapes(uint64_t k, uint64_t seed) {
  bench::Rng r(seed);
  std::vector<std::string> vocab(600), components(40);
  for (auto& w : vocab) w = word(r);
  for (auto& c : components) c = word(r) + "d";
  Shapes s;
  s.words.resize(k);
  s.kinds.resize(k);
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t n = 3 + r.below(12);
    s.words[i].push_back(components[r.below(components.size())]);
    s.kinds[i].push_back(0);
    for (uint64_t t = 1; t < n; ++t) {
      const bool variable = r.below(5) == 0;
      s.kinds[i].push_back(variable ? -1 - static_cast<int>(r.below(3)) : 0);
      s.words[i].push_back(variable ? std::string() : vocab[r.below(vocab.size())]);
    }
  }
  return s;
}

bool write_input(const std::string& path, const Shapes& shapes, uint64_t bytes, uint64_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bench::Rng r(seed);
  std::string buf;
  uint64_t written = 0;
  const uint64_t k = shapes.words.size();
  while (written < bytes) {
    buf.clear();
    while (buf.size() < (1u << 20)) {
      // Skewed like real logs: half the records from the first tenth of the shapes.
      const uint64_t i = r.below(2) ? r.below(std::max<uint64_t>(1, k / 10)) : r.below(k);
      for (size_t t = 0; t < shapes.words[i].size(); ++t) {
        if (t) buf += ' ';
        switch (shapes.kinds[i][t]) {
          case -1: buf += std::to_string(r.below(100000)); break;
          case -2: bench::detail::ip(r, buf); break;
          case -3: buf += "0x", bench::detail::hex(r, 8, buf); break;
          default: buf += shapes.words[i][t];
        }
      }
      buf += '\n';
    }
    if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
      std::fclose(f);
      return false;
    }
    written += buf.size();
  }
  return std::fclose(f) == 0;
}

int run(uint64_t mb, uint64_t k) {
  const std::string path =
      "/tmp/tessera-bench-match-" + std::to_string(k) + "-" + std::to_string(mb) + ".log";
  if (access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing %llu MB corpus of %llu shapes to %s\n", static_cast<unsigned long long>(mb),
                 static_cast<unsigned long long>(k), path.c_str());
    if (!write_input(path, make_shapes(k, 7 + k), mb << 20, 99)) {
      std::perror("write");
      return 1;
    }
  }
  const MineRequest request = bench::plain_request(path, 1000000);
  auto config = compile_config(request.format, request.masks, request.mining, request.on_full);
  auto plan = build_plan(request, false, request.execution.chunk_bytes);
  if (!config.ok() || !plan.ok()) return 1;
  const double split_s = memchr_split(path);

  double t0 = monotonic_seconds();
  auto mined = mine_sequential(*config, *plan, nullptr, nullptr);
  const double mine_s = monotonic_seconds() - t0;
  if (!mined.ok()) {
    std::fprintf(stderr, "mine failed: %s\n", mined.error().message().c_str());
    return 1;
  }
  const Miner& state = *mined->miner;
  const uint64_t records = mined->counters[0].records;
  const double bytes_mb = static_cast<double>(plan->run_bytes[0]) / 1e6;
  const double rss_before = rss_mib();

  double match_s[2] = {0, 0};
  uint64_t unmatched[2] = {0, 0};
  for (int exact = 0; exact < 2; ++exact) {
    t0 = monotonic_seconds();
    auto matched = match_miner(request, *config, state, exact == 1, nullptr, t0);
    match_s[exact] = monotonic_seconds() - t0;
    if (!matched.ok()) {
      std::fprintf(stderr, "match failed: %s\n", matched.error().message().c_str());
      return 1;
    }
    for (const auto& [n, c] : (*matched->unmatched)[0]) unmatched[exact] += c;
  }
  const double rss_after = rss_mib();

  auto rate = [&](double s) { return static_cast<double>(records) / s / 1e6; };
  std::printf("state of %zu templates: %.1f MB, %llu records\n", state.templates().size(), bytes_mb,
              static_cast<unsigned long long>(records));
  std::printf("  memchr split   %6.2f s  %7.0f MB/s\n", split_s, bytes_mb / split_s);
  std::printf("  mine           %6.2f s  %7.2f M records/s\n", mine_s, rate(mine_s));
  std::printf("  match similar  %6.2f s  %7.2f M records/s  %.2fx mining  (%llu unmatched)\n", match_s[0],
              rate(match_s[0]), mine_s / match_s[0], static_cast<unsigned long long>(unmatched[0]));
  std::printf("  match exact    %6.2f s  %7.2f M records/s  %.2fx mining  (%llu unmatched)\n", match_s[1],
              rate(match_s[1]), mine_s / match_s[1], static_cast<unsigned long long>(unmatched[1]));
  std::printf("  resident       %.1f MiB before matching, %.1f MiB after; peak %.1f MiB\n", rss_before, rss_after,
              peak_mib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  std::vector<uint64_t> ks;
  for (int i = 2; i < argc; ++i) ks.push_back(std::strtoull(argv[i], nullptr, 10));
  if (ks.empty()) ks = {1000, 100000};
  for (uint64_t k : ks)
    if (int rc = run(mb, k)) return rc;
  return 0;
}
