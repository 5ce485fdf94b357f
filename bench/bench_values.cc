// Value statistics benchmark: mines a generated corpus (default rules, plain format,
// default parameters) without values, with recount only, and with values 10 and 100
// (and values 10 compared across two halves of the input), all in the same run, and
// reports each one's CPU and wall time as a ratio to mining alone, and its peak
// resident memory.
//
//   bench_values [MB=100] [path=/tmp/tessera-bench-<MB>.log] [rounds=2] [strategy=sequential|chunked] [only=NAME]
//               [chunk_mib=64]
//
// `only` runs the baseline and the configurations whose names contain NAME (for a profiler).
// `chunk_mib` is the chunked strategy's item size: with items small beside the input, both sizes
// of a memory comparison fill the look-ahead window, so what remains is what grows with the input.
//
// Each configuration runs in a child process of its own, so that its peak memory
// (getrusage of the child) is its own; the rounds alternate the configurations. The
// times shown are each one's best round; the ratios are the median over the rounds of
// the ratio to the baseline of the same round, which a machine whose speed drifts
// between rounds moves far less than a ratio of bests. Memory bounded by the budgets shows as a peak that
// does not grow with the input: run two sizes and compare.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/default_masks.hpp"
#include "corpus.hpp"
#include "mining_request.hpp"
#include "engine/lib.hpp"
#include "engine/result.hpp"

using namespace tessera;
using bench::cpu_seconds;

namespace {

struct Config {
  const char* name;
  bool recount;
  std::optional<ValuesSettings> values;
  bool halves;  // two runs: the file twice (values compared between them)
};

struct Measure {
  double cpu = 0, wall = 0;
  double rss_mib = 0;
  uint64_t records = 0;
  size_t templates = 0, valued = 0;
  bool ok = false;
};

MineRequest request_for(const std::string& path, const Config& c, Strategy strategy, uint64_t chunk_bytes) {
  MineRequest r = bench::plain_request(path, 50000);
  if (c.halves) r.runs.push_back({path});
  r.execution.strategy = strategy;
  r.execution.threads = 2;
  r.execution.chunk_bytes = chunk_bytes;
  r.recount = c.recount;
  r.values = c.values;
  return r;
}

// Runs one configuration in a child and reads its measure back through a pipe.
Measure run_child(const std::string& path, const Config& c, Strategy strategy, uint64_t chunk_bytes) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Measure m;
    const MineRequest request = request_for(path, c, strategy, chunk_bytes);
    const double w0 = monotonic_seconds(), t0 = cpu_seconds();
    Result<EngineResult> result = mine(request, nullptr);
    m.cpu = cpu_seconds() - t0;
    m.wall = monotonic_seconds() - w0;
    if (result.ok()) {
      m.ok = true;
      for (const auto& run : result->runs) m.records += run.records;
      m.templates = result->templates.size();
      m.valued = result->values ? result->values->size() : result->value_changes ? result->value_changes->size() : 0;
    } else {
      std::fprintf(stderr, "%s: %s\n", c.name, result.error().message().c_str());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    m.rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (write(fds[1], &m, sizeof m) != sizeof m) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Measure m;
  if (read(fds[0], &m, sizeof m) != sizeof m) m.ok = false;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
  const std::string path = argc > 2 && argv[2][0] ? argv[2] : "/tmp/tessera-bench-" + std::to_string(mb) + ".log";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const Strategy strategy = argc > 4 && std::string(argv[4]) == "chunked" ? Strategy::Chunked : Strategy::Sequential;
  if (access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing %llu MB corpus to %s\n", static_cast<unsigned long long>(mb), path.c_str());
    if (bench::write_corpus(path, mb << 20, 42, bench::CorpusOptions{}) == 0) {
      std::perror("write_corpus");
      return 1;
    }
  }
  const std::vector<Config> configs = {
      {"mine", false, std::nullopt, false},
      {"recount", true, std::nullopt, false},
      {"values 10", false, ValuesSettings{10, false}, false},
      {"values 100", false, ValuesSettings{100, false}, false},
      {"mine x2 runs", false, std::nullopt, true},
      {"compare 10 x2", false, ValuesSettings{10, true}, true},
  };
  const std::string only = argc > 5 ? argv[5] : "";
  const uint64_t chunk_bytes = (argc > 6 ? std::max<uint64_t>(1, std::strtoull(argv[6], nullptr, 10)) : 64) << 20;
  auto wanted = [&](size_t i) { return i == 0 || i == 4 || only.empty() || std::string(configs[i].name).find(only) != std::string::npos; };
  std::vector<Measure> best(configs.size());
  std::vector<std::vector<Measure>> all(configs.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < configs.size(); ++i) {
      if (!wanted(i)) continue;
      const Measure m = run_child(path, configs[i], strategy, chunk_bytes);
      if (!m.ok) return 1;
      all[i].push_back(m);
      if (!best[i].ok || m.cpu < best[i].cpu) best[i] = m;
    }
  }
  // The median over the rounds of a configuration's time over its baseline's.
  auto median_ratio = [&](size_t i, size_t base, double Measure::*field) {
    std::vector<double> r;
    for (size_t k = 0; k < all[i].size(); ++k) r.push_back(all[i][k].*field / all[base][k].*field);
    std::sort(r.begin(), r.end());
    return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
  };
  std::printf("input %s, %llu records, %zu templates, strategy %s, %d rounds (best times, median ratios)\n", path.c_str(),
              static_cast<unsigned long long>(best[0].records), best[0].templates,
              strategy == Strategy::Chunked ? ("chunked (2 threads, " + std::to_string(chunk_bytes >> 20) + " MiB items)").c_str()
                                            : "sequential",
              rounds);
  std::printf("%-15s %8s %8s %9s %9s %10s %7s\n", "", "cpu s", "wall s", "cpu/mine", "wall/mine", "peak MiB", "valued");
  for (size_t i = 0; i < configs.size(); ++i) {
    if (!wanted(i)) continue;
    // The two-run configurations are compared with mining the file twice.
    const size_t base = configs[i].halves ? 4 : 0;
    std::printf("%-15s %8.2f %8.2f %9.2f %9.2f %10.1f %7zu\n", configs[i].name, best[i].cpu, best[i].wall,
                median_ratio(i, base, &Measure::cpu), median_ratio(i, base, &Measure::wall), best[i].rss_mib,
                best[i].valued);
  }
  return 0;
}
