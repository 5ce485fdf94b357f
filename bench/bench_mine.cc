// End-to-end mining benchmark: writes a generated corpus (default rules, plain
// format, default parameters), then mines it with the engine exactly as `mine` does
// and reports records/s, MB/s, the ratio to a memchr line split of the same file
// measured in the same process, and the peak resident memory.
//
//   bench_mine [MB=500] [path=/tmp/tessera-bench-<MB>.log]
//
// Peak memory is the process's high-water mark (getrusage), so run one size per
// process to compare sizes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "core/default_masks.hpp"
#include "engine/lib.hpp"
#include "engine/result.hpp"

using namespace tessera;

namespace {

// Lines of the file by memchr over 4 MiB reads: the floor any line reader pays.
uint64_t memchr_lines(const std::string& path, double& seconds) {
  const double t0 = monotonic_seconds();
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  std::vector<char> buf(4 << 20);
  uint64_t lines = 0;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    const char* p = buf.data();
    const char* end = p + n;
    while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
      ++lines;
      ++p;
    }
  }
  close(fd);
  seconds = monotonic_seconds() - t0;
  return lines;
}

MineRequest request_for(const std::string& path) {
  MineRequest r;
  r.runs = {{path}};
  r.format.kind = FormatKind::Plain;
  r.masks = default_rules();
  r.mining.delimiters = " \t=,;()[]{}\"'|";
  r.mining.depth = 4;
  r.mining.sim_th = 0.4;
  r.mining.max_children = 100;
  r.mining.max_templates = 50000;
  r.execution.strategy = Strategy::Sequential;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const std::string path = argc > 2 ? argv[2] : "/tmp/tessera-bench-" + std::to_string(mb) + ".log";
  if (access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing %llu MB corpus to %s\n", static_cast<unsigned long long>(mb), path.c_str());
    if (bench::write_corpus(path, mb << 20, 42, bench::CorpusOptions{}) == 0) {
      std::perror("write_corpus");
      return 1;
    }
  }
  double split_s = 0;
  const uint64_t lines = memchr_lines(path, split_s);

  const MineRequest request = request_for(path);
  const double t0 = monotonic_seconds();
  Result<EngineResult> result = mine(request, nullptr);
  const double mine_s = monotonic_seconds() - t0;
  if (!result.ok()) {
    std::fprintf(stderr, "mine failed: %s\n", result.error().message().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const RunSummary& run = result->runs[0];
  const double bytes_mb = static_cast<double>(run.bytes) / 1e6;
  std::printf("input            %.1f MB, %llu lines, %llu records, %zu templates\n", bytes_mb,
              static_cast<unsigned long long>(lines), static_cast<unsigned long long>(run.records),
              result->templates.size());
  std::printf("memchr split     %.2f s  %.0f MB/s\n", split_s, bytes_mb / split_s);
  std::printf("mine             %.2f s  %.0f MB/s  %.2f M records/s\n", mine_s, bytes_mb / mine_s,
              static_cast<double>(run.records) / mine_s / 1e6);
  std::printf("ratio            mine takes %.1fx the time of the memchr split (%.0f%% of its speed)\n",
              mine_s / split_s, 100.0 * split_s / mine_s);
  std::printf("peak memory      %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
