// State-file benchmark: save and load of a state of N templates (default 1,000,000)
// of about 20 tokens, JSON and binary, plain and gzipped: seconds, MB/s of file bytes
// and peak memory. The baseline, measured in the same run on the same JSON file, is
// Python's json.loads / json.dumps of the file's three lines.
//
// Usage: bench_state [templates [dir]]   (default 1000000, /tmp)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>

#include "core/miner/snapshot.hpp"
#include "io/state/state_file.hpp"

using namespace tessera;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resets the peak resident size, so the next reading covers one phase only.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
double rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}
double file_mb(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size / 1e6 : 0;
}

// A restorable snapshot: one root of 20 tokens whose children, keyed by each
// template's distinct first word, are its leaves (depth 4).
MinerSnapshot make(size_t n) {
  std::mt19937_64 rng(42);
  static const char* words[] = {"request", "user", "session", "failed", "completed", "timeout", "<*>",
                                "connection", "from", "to", "in", "ms", "status", "cache", "<NUM>", "<IP>"};
  MinerSnapshot s;
  s.depth = 4;
  s.threshold_micro = 400000;
  s.max_children = n + 1;
  s.max_templates = n;
  s.nodes.resize(n + 1);
  s.roots = {{20, 0}};
  std::vector<std::string> first(n);
  for (size_t i = 0; i < n; ++i) first[i] = "w" + std::string(1, char('a' + i % 26)) + std::to_string(i / 26) + "x";
  // Children in token-byte order: sort the first words, node i + 1 for template i.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  s.nodes[0].children.reserve(n);
  s.templates.resize(n);
  for (size_t i = 0; i < n; ++i) {
    std::string w = first[order[i]];
    for (char& c : w) if (c >= '0' && c <= '9') c = char('a' + (c - '0'));  // no digits in a child key
    first[order[i]] = w;
  }
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  for (size_t k = 0; k < n; ++k) {
    const size_t i = order[k];
    s.nodes[0].children.emplace_back(first[i], uint32_t(i + 1));
    s.nodes[i + 1].templates = {uint32_t(i)};
    SnapshotTemplate& t = s.templates[i];
    t.tokens.push(first[i]);
    for (int j = 1; j < 20; ++j) t.tokens.push(words[rng() % 16]);
    t.count = rng() % 100000;
    t.first = 1700000000000000 + int64_t(rng() % 1000000);
    t.last = t.first + int64_t(rng() % 1000000);
    for (auto& l : t.levels.n) l = rng() % 1000;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  const MinerSnapshot s = make(n);
  StateHeader header;
  header.config_hash = "bench";
  std::printf("%zu templates of 20 tokens\n", n);
  std::printf("%-16s %9s %9s %9s %9s %9s %9s %10s\n", "file", "MB", "save s", "save MB/s", "load s", "load MB/s",
              "restore s", "load peak MB");
  double json_save = 0, json_load = 0, binary_load = 0;
  for (const char* name : {"state.json", "state.json.gz", "state.bin", "state.bin.gz"}) {
    const std::string path = dir + "/" + name;
    const StateFormat format = std::string(name).find(".bin") != std::string::npos ? StateFormat::Binary : StateFormat::Json;
    double t0 = now();
    if (!write_state_file(path, s, header, format).ok()) return 1;
    const double save = now() - t0;
    const double mb = file_mb(path);
    const double base = rss_mb();
    reset_peak();
    t0 = now();
    auto loaded = read_state_file(path);
    const double load = now() - t0;
    if (!loaded.ok()) {
      std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
      return 1;
    }
    MinerParams p;
    p.depth = 4;
    p.threshold_micro = 400000;
    p.max_children = n + 1;
    p.max_templates = n;
    t0 = now();
    auto miner = restore_miner(std::move(loaded->snapshot), p, 1);
    const double restore = now() - t0;
    if (!miner.ok()) return 1;
    const double peak = peak_mb() - base;
    std::printf("%-16s %9.1f %9.2f %9.0f %9.2f %9.0f %9.2f %10.0f\n", name, mb, save, mb / save, load, mb / load,
                restore, peak);
    if (std::string(name) == "state.json") json_save = save, json_load = load;
    if (std::string(name) == "state.bin") binary_load = load;
  }
  // Python's json on the same JSON file, in this run.
  const std::string cmd =
      "python3 -c \"import json,time,sys\n"
      "p=sys.argv[1]\n"
      "b=open(p,'rb').read()\n"
      "t=time.perf_counter();v=[json.loads(l) for l in b.split(b'\\\\n')[:3]];l=time.perf_counter()-t\n"
      "t=time.perf_counter();o=''.join(json.dumps(x,separators=(',',':'),ensure_ascii=False)+'\\\\n' for x in v).encode();d=time.perf_counter()-t\n"
      "print(l,d)\" " + dir + "/state.json";
  FILE* py = popen(cmd.c_str(), "r");
  double py_load = 0, py_dump = 0;
  if (!py || std::fscanf(py, "%lf %lf", &py_load, &py_dump) != 2) return 1;
  pclose(py);
  std::printf("python json.loads %.2f s, json.dumps %.2f s\n", py_load, py_dump);
  std::printf("ratios: json save %.1fx faster than json.dumps; json load %.1fx faster than json.loads; "
              "binary load %.1fx faster than json load\n",
              py_dump / json_save, py_load / json_load, json_load / binary_load);
  return 0;
}
