// End-to-end mining benchmark: writes a generated corpus (default rules, plain
// format, default parameters), then mines it with the engine exactly as `mine` does
// and reports records/s, MB/s, the ratio to a memchr line split of the same file
// measured in the same process, and the peak resident memory.
//
//   bench_mine [--short] [--paths=vector|scalar|both] [--rounds=N] [MB] [path]
//   bench_mine --headers [--threads] [--layout=NAME] [--key=GROUP] [--rounds=N] [MB] [thread MB]
//
// --short writes the system-log profile (lines of 40 to 120 bytes, about 70 on
// average) instead of the application profile, which has longer lines; its default
// size is 200 MB. --paths chooses the byte classifiers of the tokenizer and the
// default-rule scanner: the vector paths (the default), the scalar ones, or both,
// alternated in the same process for N rounds each (default 3 with both, else 1) and
// compared by their best round.
//
// --headers runs the header profile instead: for each layout of header_corpus.hpp
// (real-shaped logs in layouts of the detection library) and for JSON lines, a
// file of MB (default 40) is mined with its format and as plain lines, alternated
// for N rounds (default 3), and the best records/s of each are compared (--layout
// runs one layout, or json-lines, alone). --key=GROUP also mines each layout whose
// pattern names GROUP with that group in front of the message, alternated with the
// others, and compares it with the layout alone. With
// --threads it then mines one header file of MB (default 500) with the chunked
// strategy on one thread and on two, alternated, and compares their wall times.
//
// --timeline=S mines the application profile through a regex format that reads each
// record's time and level, alternately without and with counts per time bucket of S
// seconds and the places of every template's first and last record, for N rounds
// (default 3), and reports the ratio of their best rounds.
//
// Times are the process's CPU time (user and system), which a machine shared with
// other work inflates far less than the wall time; the wall time of the mine is shown
// beside it. Peak memory is the process's high-water mark (getrusage), so run one
// size per process to compare sizes.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corpus.hpp"
#include "header_corpus.hpp"
#include "mining_request.hpp"
#include "core/default_masks.hpp"
#include "core/simd.hpp"
#include "engine/lib.hpp"
#include "engine/result.hpp"

using namespace tessera;
using bench::cpu_seconds;

namespace {

struct Timed {
  double seconds = 1e300;  // CPU time of the best round
  double wall = 0;         // its wall time
  uint64_t records = 0, bytes = 0;
  size_t templates = 0;
};

bool mine_once(const MineRequest& request, Timed& t) {
  const double w0 = monotonic_seconds(), t0 = cpu_seconds();
  Result<EngineResult> result = mine(request, nullptr);
  const double s = cpu_seconds() - t0, w = monotonic_seconds() - w0;
  if (!result.ok()) {
    std::fprintf(stderr, "mine failed: %s\n", result.error().message().c_str());
    return false;
  }
  if (s < t.seconds) t.seconds = s, t.wall = w;
  t.records = result->runs[0].records;
  t.bytes = result->runs[0].bytes;
  t.templates = result->templates.size();
  return true;
}

LogFormatSpec json_format() {
  LogFormatSpec f;
  f.kind = FormatKind::Json;
  f.message_keys = {"msg"};
  f.time_keys = {"time"};
  f.level_keys = {"level"};
  return f;
}

int header_profile(uint64_t mb, int rounds, bool threads, uint64_t thread_mb, const std::string& only,
                   const std::string& key) {
  const auto& layouts = bench::header_layouts();
  std::printf("%-28s %10s %10s %12s %12s %7s\n", "layout", "MB", "records", "plain rec/s", "layout rec/s", "ratio");
  for (size_t k = 0; k <= layouts.size(); ++k) {
    const bool json = k == layouts.size();
    const std::string name = json ? "json-lines" : layouts[k].name;
    if (!only.empty() && only != name) continue;
    const std::string path = "/tmp/tessera-bench-header-" + name + "-" + std::to_string(mb) + ".log";
    if (access(path.c_str(), R_OK) != 0 && bench::write_header_corpus(path, mb << 20, k, 42) == 0) {
      std::perror("write_header_corpus");
      return 1;
    }
    MineRequest plain = bench::plain_request(path, 50000), with = plain;
    with.format = json ? json_format() : bench::layout_format(layouts[k]);
    MineRequest keyed = with;
    const bool key_it = !key.empty() && !json && std::string(layouts[k].pattern).find("(?P<" + key + ">") != std::string::npos;
    if (key_it) keyed.format.key_groups = {key};
    Timed tp, tl, tk;
    for (int round = 0; round < rounds; ++round)
      if (!mine_once(plain, tp) || !mine_once(with, tl) || (key_it && !mine_once(keyed, tk))) return 1;
    if (tl.records != tp.records) std::printf("  (the layout parsed %llu of %llu lines)\n",
                                              static_cast<unsigned long long>(tl.records),
                                              static_cast<unsigned long long>(tp.records));
    const double rp = static_cast<double>(tp.records) / tp.seconds, rl = static_cast<double>(tl.records) / tl.seconds;
    std::printf("%-28s %10.1f %10llu %12.0f %12.0f %6.2fx\n", name.c_str(), static_cast<double>(tp.bytes) / 1e6,
                static_cast<unsigned long long>(tp.records), rp, rl, rl / rp);
    if (key_it) {
      const double rk = static_cast<double>(tk.records) / tk.seconds;
      std::printf("  with key %s: %.0f rec/s, %.2fx of the layout alone\n", key.c_str(), rk, rk / rl);
    }
  }
  if (!threads) return 0;
  const std::string path = "/tmp/tessera-bench-header-hdfs-" + std::to_string(thread_mb) + ".log";
  if (access(path.c_str(), R_OK) != 0 && bench::write_header_corpus(path, thread_mb << 20, 0, 42) == 0) {
    std::perror("write_header_corpus");
    return 1;
  }
  MineRequest one = bench::plain_request(path, 50000);
  one.format = bench::layout_format(layouts[0]);
  one.execution.strategy = Strategy::Chunked;
  one.execution.threads = 1;
  MineRequest two = one;
  two.execution.threads = 2;
  Timed t1, t2;
  for (int round = 0; round < rounds; ++round)
    if (!mine_once(one, t1) || !mine_once(two, t2)) return 1;
  std::printf("chunked hdfs %.0f MB: 1 thread wall %.2f s (cpu %.2f), 2 threads wall %.2f s (cpu %.2f): %.2fx\n",
              static_cast<double>(t1.bytes) / 1e6, t1.wall, t1.seconds, t2.wall, t2.seconds, t1.wall / t2.wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool short_lines = false, vector = true, scalar = false, headers = false, threads = false;
  std::string only, key;
  int rounds = 0;
  uint64_t timeline = 0;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--short") {
      short_lines = true;
    } else if (a == "--headers") {
      headers = true;
    } else if (a == "--threads") {
      threads = true;
    } else if (a.starts_with("--layout=")) {
      only = a.substr(9);
    } else if (a.starts_with("--key=")) {
      key = a.substr(6);
    } else if (a.starts_with("--paths=")) {
      const std::string_view v = a.substr(8);
      vector = v == "vector" || v == "both";
      scalar = v == "scalar" || v == "both";
      if (!vector && !scalar) {
        std::fprintf(stderr, "--paths takes vector, scalar or both\n");
        return 2;
      }
    } else if (a.starts_with("--timeline=")) {
      timeline = std::strtoull(argv[i] + 11, nullptr, 10);
    } else if (a.starts_with("--rounds=")) {
      rounds = std::atoi(argv[i] + 9);
    } else {
      rest.emplace_back(a);
    }
  }
  if (headers)
    return header_profile(!rest.empty() ? std::strtoull(rest[0].c_str(), nullptr, 10) : 40, rounds > 0 ? rounds : 3,
                          threads, rest.size() > 1 ? std::strtoull(rest[1].c_str(), nullptr, 10) : 500, only, key);
  if (rounds <= 0) rounds = vector && scalar ? 3 : 1;
  const uint64_t mb = !rest.empty() ? std::strtoull(rest[0].c_str(), nullptr, 10) : short_lines ? 200 : 500;
  const std::string path = rest.size() > 1 ? rest[1]
                                           : "/tmp/tessera-bench-" + std::string(short_lines ? "short-" : "") +
                                                 std::to_string(mb) + ".log";
  if (access(path.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "writing %llu MB corpus to %s\n", static_cast<unsigned long long>(mb), path.c_str());
    bench::CorpusOptions options;
    options.short_lines = short_lines;
    if (bench::write_corpus(path, mb << 20, 42, options) == 0) {
      std::perror("write_corpus");
      return 1;
    }
  }
  double split_s = 0;
  const double split_t0 = cpu_seconds();
  const uint64_t lines = bench::memchr_lines(path);
  split_s = cpu_seconds() - split_t0;

  if (timeline != 0) {
    MineRequest plain = bench::plain_request(path, 50000);
    plain.format.kind = FormatKind::Regex;
    plain.format.pattern = R"(^(?P<t>\S+) (?P<l>[A-Z]+) \[[^\]]*\] (?P<m>.*)$)";
    plain.format.message_group = "m";
    plain.format.time_group = "t";
    plain.format.level_group = "l";
    MineRequest tracked = plain;
    tracked.timeline_s = timeline;
    tracked.locations = true;
    Timed untracked_t, tracked_t;
    for (int round = 0; round < (rounds > 0 ? rounds : 3); ++round) {
      if (!mine_once(plain, untracked_t) || !mine_once(tracked, tracked_t)) return 1;
    }
    std::printf("input            %.1f MB, %llu records, %zu templates\n", static_cast<double>(untracked_t.bytes) / 1e6,
                static_cast<unsigned long long>(untracked_t.records), untracked_t.templates);
    std::printf("mine             %.2f s (wall %.2f s)\n", untracked_t.seconds, untracked_t.wall);
    std::printf("mine, timeline   %.2f s (wall %.2f s), buckets of %llu s and places\n", tracked_t.seconds,
                tracked_t.wall, static_cast<unsigned long long>(timeline));
    std::printf("ratio            %.3fx the time without\n", tracked_t.seconds / untracked_t.seconds);
    return 0;
  }
  const MineRequest request = bench::plain_request(path, 50000);
  Timed timed_vector, timed_scalar;
  for (int round = 0; round < rounds; ++round) {
    if (scalar) {
      cap_simd_level(SimdLevel::Scalar);
      if (!mine_once(request, timed_scalar)) return 1;
    }
    if (vector) {
      cap_simd_level(SimdLevel::Avx2);
      if (!mine_once(request, timed_vector)) return 1;
    }
  }
  const Timed& any = vector ? timed_vector : timed_scalar;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double bytes_mb = static_cast<double>(any.bytes) / 1e6;
  std::printf("input            %.1f MB, %llu lines (%.1f bytes a line), %llu records, %zu templates\n", bytes_mb,
              static_cast<unsigned long long>(lines), static_cast<double>(any.bytes) / static_cast<double>(lines),
              static_cast<unsigned long long>(any.records), any.templates);
  std::printf("memchr split     %.2f s  %.0f MB/s\n", split_s, bytes_mb / split_s);
  auto report = [&](const char* name, const Timed& t) {
    std::printf("mine %-11s %.2f s (wall %.2f s)  %.0f MB/s  %.2f M records/s  %.1fx the memchr split's time\n",
                name, t.seconds, t.wall, bytes_mb / t.seconds, static_cast<double>(t.records) / t.seconds / 1e6,
                t.seconds / split_s);
  };
  if (scalar) report("scalar", timed_scalar);
  if (vector) report(simd_level_name(supported_simd_level()), timed_vector);
  if (scalar && vector) std::printf("vector/scalar    %.2fx the records/s\n", timed_scalar.seconds / timed_vector.seconds);
  std::printf("peak memory      %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
