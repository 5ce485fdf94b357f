// Chunked mining benchmark: writes a generated corpus (default rules, plain format,
// default parameters) and mines it with the chunked strategy once per thread count,
// in the same process, so the speed-up is a ratio against the 1-thread run measured
// alongside. Reports MB/s per thread count, the ratio to the first count, the merge
// time as a share of the wall time, and the peak resident memory.
//
//   bench_chunked [MB=500] [path=/tmp/tessera-bench-<MB>.log] [threads=1,2] [chunk MiB=64]
//
// Peak memory is the process's high-water mark (getrusage): to compare input sizes,
// run one size and one thread count per process.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "core/default_masks.hpp"
#include "engine/lib.hpp"
#include "engine/result.hpp"

using namespace tessera;

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const std::string path = argc > 2 && argv[2][0] ? argv[2] : "/tmp/tessera-bench-" + std::to_string(mb) + ".log";
  std::vector<uint64_t> counts;
  for (const char* p = argc > 3 ? argv[3] : "1,2"; *p;) {
    char* end;
    counts.push_back(std::strtoull(p, &end, 10));
    p = *end ? end + 1 : end;
  }
  const uint64_t chunk_mib = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 64;
  if (access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing %llu MB corpus to %s\n", static_cast<unsigned long long>(mb), path.c_str());
    if (bench::write_corpus(path, mb << 20, 42, bench::CorpusOptions{}) == 0) {
      std::perror("write_corpus");
      return 1;
    }
  }

  MineRequest request;
  request.runs = {{path}};
  request.format.kind = FormatKind::Plain;
  request.masks = default_rules();
  request.mining.delimiters = " \t=,;()[]{}\"'|";
  request.mining.depth = 4;
  request.mining.sim_th = 0.4;
  request.mining.max_children = 100;
  request.mining.max_templates = 50000;
  request.execution.strategy = Strategy::Chunked;
  request.execution.chunk_bytes = chunk_mib << 20;

  double first_mbs = 0;
  for (uint64_t threads : counts) {
    request.execution.threads = threads;
    const double t0 = monotonic_seconds();
    Result<EngineResult> result = mine(request, nullptr);
    const double wall = monotonic_seconds() - t0;
    if (!result.ok()) {
      std::fprintf(stderr, "mine failed: %s\n", result.error().message().c_str());
      return 1;
    }
    const RunSummary& run = result->runs[0];
    const double mbs = static_cast<double>(run.bytes) / 1e6 / wall;
    if (first_mbs == 0) first_mbs = mbs;
    std::printf("threads %llu (workers %llu, %llu items)  %.2f s  %.0f MB/s  %.2fx of %llu thread(s)  "
                "merge %.3f s (%.1f%% of wall)  %zu templates, %llu records\n",
                static_cast<unsigned long long>(threads), static_cast<unsigned long long>(result->info.threads),
                static_cast<unsigned long long>(result->info.chunks), wall, mbs, mbs / first_mbs,
                static_cast<unsigned long long>(counts[0]), result->info.wall_merge_s,
                100.0 * result->info.wall_merge_s / wall, result->templates.size(),
                static_cast<unsigned long long>(run.records));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory      %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
