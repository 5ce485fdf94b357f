// Chunked benchmark: writes a generated corpus (default rules, plain format, default
// parameters) and runs one operation on it with the chunked strategy once per thread
// count, in the same process, so the speed-up is a ratio against the first thread
// count measured alongside. Reports MB/s of the operation's own pass per thread
// count, the ratio to the first count, the merge time as a share of the wall time,
// and the peak resident memory.
//
//   bench_chunked [MB=500] [path=generated] [threads=1,2] [chunk MiB=64] [op=mine] [shapes=0]
//                 [strategy=chunked]
//
// op: "mine" (no state), "load" (mine continuing from a state: the file's miner,
// mined sequentially first), "match" (match_state against that state, similar mode).
// shapes: 0 writes the application-log corpus (a few hundred message shapes); K > 0
// writes a corpus of K distinct shapes instead, so the state holds about K templates
// (memory with many templates).
// strategy: "chunked", "adaptive" (the engine may fall back to sequential: the
// strategy that ran is printed) or "sequential" (the baseline of the thread counts).
//
// Peak memory is the process's high-water mark (getrusage): to compare input sizes
// or thread counts, run one size and one thread count per process.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "mining_request.hpp"
#include "core/default_masks.hpp"
#include "core/miner/snapshot.hpp"
#include "engine/lib.hpp"
#include "engine/result.hpp"
#include "engine/sequential.hpp"

using namespace tessera;

namespace {

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A corpus of `k` shapes: a component word and 2 to 11 words from a vocabulary of
// pseudo-words without digits, a number in one place out of five. Half the records
// come from the first tenth of the shapes, as in real logs.
bool write_shapes(const std::string& path, uint64_t bytes, uint64_t k) {
  bench::Rng r(k);
  static const char* kSyl[] = {"ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "xe", "zu", "por", "quel"};
  auto word = [&] {
    std::string w;
    for (uint64_t i = 0, n = 2 + r.below(3); i < n; ++i) w += kSyl[r.below(12)];
    return w;
  };
  std::vector<std::vector<std::string>> shapes(k);
  for (auto& s : shapes)
    for (uint64_t t = 0, n = 3 + r.below(10); t < n; ++t) s.push_back(t && r.below(5) == 0 ? "" : word());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string buf;
  for (uint64_t written = 0; written < bytes; written += buf.size()) {
    buf.clear();
    while (buf.size() < (1u << 20)) {
      const auto& s = shapes[r.below(2) ? r.below(std::max<uint64_t>(1, k / 10)) : r.below(k)];
      for (size_t t = 0; t < s.size(); ++t) {
        if (t) buf += ' ';
        if (s[t].empty()) buf += std::to_string(r.below(100000));
        else buf += s[t];
      }
      buf += '\n';
    }
    if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
      std::fclose(f);
      return false;
    }
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  std::vector<uint64_t> counts;
  for (const char* p = argc > 3 ? argv[3] : "1,2"; *p;) {
    char* end;
    counts.push_back(std::strtoull(p, &end, 10));
    p = *end ? end + 1 : end;
  }
  const uint64_t chunk_mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  const std::string op = argc > 5 ? argv[5] : "mine";
  const uint64_t shapes = argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 0;
  const std::string strategy = argc > 7 ? argv[7] : "chunked";
  if (op != "mine" && op != "load" && op != "match") {
    std::fprintf(stderr, "op must be mine, load or match\n");
    return 2;
  }
  if (strategy != "chunked" && strategy != "adaptive" && strategy != "sequential") {
    std::fprintf(stderr, "strategy must be chunked, adaptive or sequential\n");
    return 2;
  }
  const std::string path = argc > 2 && argv[2][0]
                               ? argv[2]
                               : "/tmp/tessera-bench-" + std::to_string(mb) +
                                     (shapes ? "-k" + std::to_string(shapes) : std::string()) + ".log";
  if (access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing %llu MB corpus to %s\n", static_cast<unsigned long long>(mb), path.c_str());
    const bool ok = shapes ? write_shapes(path, mb << 20, shapes)
                           : bench::write_corpus(path, mb << 20, 42, bench::CorpusOptions{}) != 0;
    if (!ok) {
      std::perror("write corpus");
      return 1;
    }
  }

  MineRequest request = bench::plain_request(path, shapes ? 4 * shapes : 50000);

  // The state of "load" and "match": the whole file mined on this thread.
  std::optional<MinerSnapshot> state;
  if (op != "mine") {
    auto config = compile_config(request.format, request.masks, request.mining, request.on_full);
    auto plan = build_plan(request, false, request.execution.chunk_bytes);
    if (!config.ok() || !plan.ok()) return 1;
    const double t0 = monotonic_seconds();
    auto mined = mine_sequential(*config, *plan, nullptr, nullptr);
    if (!mined.ok()) {
      std::fprintf(stderr, "mining the state failed: %s\n", mined.error().message().c_str());
      return 1;
    }
    state = take_snapshot(*mined->miner);
    std::printf("state: %zu templates, mined in %.2f s; peak memory so far %.1f MiB\n", state->templates.size(),
                monotonic_seconds() - t0, peak_mib());
  }

  request.execution.strategy = strategy == "chunked"    ? Strategy::Chunked
                               : strategy == "adaptive" ? Strategy::Adaptive
                                                        : Strategy::Sequential;
  request.execution.chunk_bytes = chunk_mib << 20;
  double first_mbs = 0;
  for (uint64_t threads : counts) {
    request.execution.threads = threads;
    const double t0 = monotonic_seconds();
    Result<EngineResult> result = op == "mine"   ? mine(request, nullptr)
                                  : op == "load" ? mine(request, nullptr, state)
                                                 : match_state(request, false, nullptr, state);
    const double wall = monotonic_seconds() - t0;
    if (!result.ok()) {
      std::fprintf(stderr, "%s failed: %s\n", op.c_str(), result.error().message().c_str());
      return 1;
    }
    // The operation's own pass: mining (merges included), or the counting pass.
    const double pass = op == "match" ? result->info.wall_recount_s : result->info.wall_mine_s;
    const RunSummary& run = result->runs[0];
    const double mbs = static_cast<double>(run.bytes) / 1e6 / pass;
    if (first_mbs == 0) first_mbs = mbs;
    std::printf("%s threads %llu (%s, workers %llu, %llu items)  wall %.2f s, pass %.2f s  %.1f MB/s  "
                "%.2fx of %llu thread(s)  merge %.3f s (%.1f%% of wall)  %zu templates, %llu records\n",
                op.c_str(), static_cast<unsigned long long>(threads), result->info.strategy.c_str(),
                static_cast<unsigned long long>(result->info.threads),
                static_cast<unsigned long long>(result->info.chunks), wall, pass, mbs, mbs / first_mbs,
                static_cast<unsigned long long>(counts[0]), result->info.wall_merge_s,
                100.0 * result->info.wall_merge_s / wall, result->templates.size(),
                static_cast<unsigned long long>(run.records));
  }
  std::printf("peak memory      %.1f MiB\n", peak_mib());
  return 0;
}
