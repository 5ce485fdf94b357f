// Input throughput on one core, each figure against a baseline measured in the
// same run on the same bytes:
//   plain line reading (LineReader over a file)   vs  a memchr line split in memory
//   gzip and zstd reading (LineReader)            vs  `zcat` and `zstd -dc` of the file
//   JSON lines parsed into records                MB/s and records/s
//   a regex format with four named groups         records/s
// Every timing is the best of a few repetitions. Usage: bench_input [MiB] [stage]
// where stage (plain, gzip, zstd, records, json, regex) runs one part alone.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/assembly.hpp"
#include "io/format.hpp"
#include "io/lines.hpp"
#include "io/source.hpp"

using namespace tessera;

namespace {

// Best of `reps` runs of `a` and of `b`, alternated so that both see the same
// machine load (the machine is shared).
std::pair<double, double> paired(const std::function<void()>& a, const std::function<void()>& b, int reps = 7) {
  // Both bests start at 1e30, so the first run of each replaces them. Every round runs a and then
  // b, and each keeps its own minimum.
  double best_a = 1e30, best_b = 1e30;
  for (int i = 0; i < reps; ++i) {
    for (int k = 0; k < 2; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      (k == 0 ? a : b)();
      std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
      double& best = k == 0 ? best_a : best_b;
      best = std::min(best, d.count());
    }
  }
  // The first value is a's best and the second is b's. The callers pass the baseline as a, so a
  // printed ratio of baseline time to reader time below 1 means the reader is slower.
  return {best_a, best_b};
}

// Times one function with no baseline and keeps the best of reps runs (3 by default). The JSON and
// regex stages use it because they report absolute rates.
double seconds(const std::function<void()>& run, int reps = 3) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count());
  }
  return best;
}

// Deterministic application-log lines: timestamps, levels, components and
// messages with numbers, addresses, identifiers, paths and durations.
struct Gen {
  // The fixed seed makes every run produce the same lines for the same size.
  std::mt19937_64 rng{42};
  // Uniform enough draw in 0..m-1 by modulo; m must be nonzero.
  uint64_t n(uint64_t m) { return rng() % m; }
  std::string uuid() {
    char b[40];
    // Each n() bound matches the hex width of its field. For example, n(1 << 12) fills the three
    // digits that follow a fixed digit.
    std::snprintf(b, sizeof b, "%08llx-%04llx-4%03llx-a%03llx-%012llx", (unsigned long long)n(1ull << 32),
                  (unsigned long long)n(1 << 16), (unsigned long long)n(1 << 12), (unsigned long long)n(1 << 12),
                  (unsigned long long)n(1ull << 48));
    return b;
  }
  std::string ip() {
    return std::to_string(10 + n(200)) + "." + std::to_string(n(256)) + "." + std::to_string(n(256)) + "." +
           std::to_string(n(256));
  }
  std::string message() {
    static const char* kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
    static const char* kPaths[] = {"/api/v1/orders", "/api/v1/users", "/static/app.js", "/health", "/api/v2/cart"};
    // n(12) yields 0..11, so cases 0 to 10 and the default (11) are equally likely.
    switch (n(12)) {
      case 0: return "GET " + std::string(kPaths[n(5)]) + "/" + std::to_string(n(100000)) + " 200 " + std::to_string(n(900)) + "ms from " + ip();
      case 1: return "user " + std::string(kUsers[n(6)]) + " logged in from " + ip() + " session " + uuid();
      case 2: return "connection to db-" + std::to_string(n(8)) + ":5432 established in " + std::to_string(n(50)) + " ms";
      case 3: return "cache miss for key order:" + std::to_string(n(1000000)) + " (ttl=" + std::to_string(n(3600)) + "s)";
      case 4: return "request " + uuid() + " failed: timeout after " + std::to_string(n(30000)) + " ms";
      case 5: return "worker " + std::to_string(n(64)) + " processed " + std::to_string(n(10000)) + " jobs in " + std::to_string(n(1000)) + "." + std::to_string(n(1000)) + "s";
      case 6: return "disk usage on /var/lib/data" + std::to_string(n(4)) + " at " + std::to_string(n(100)) + "% (" + std::to_string(n(1ull << 40)) + " bytes free)";
      case 7: return "retrying upload of /tmp/upload-" + std::to_string(n(100000)) + ".bin attempt " + std::to_string(n(5));
      case 8: return "scheduled task cleanup-" + std::to_string(n(20)) + " finished, removed " + std::to_string(n(500)) + " files";
      case 9: return "payment " + std::to_string(n(100000000)) + " authorised for card ending " + std::to_string(1000 + n(9000));
      case 10: return "config reloaded from /etc/app/app.yaml (" + std::to_string(n(300)) + " keys, version " + std::to_string(n(50)) + ")";
      default: return "heartbeat from node-" + std::to_string(n(32)) + " lag=" + std::to_string(n(1000)) + "us";
    }
  }
  std::string stamp() {
    char b[40];
    std::snprintf(b, sizeof b, "2024-%02d-%02d %02d:%02d:%02d.%03d", int(1 + n(12)), int(1 + n(28)), int(n(24)),
                  int(n(60)), int(n(60)), int(n(1000)));
    return b;
  }
  const char* level() {
    // INFO fills three of the six slots, so about half the lines are INFO.
    static const char* kLevels[] = {"INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"};
    return kLevels[n(6)];
  }
  std::string text_line() {
    static const char* kComponents[] = {"http", "auth", "db", "cache", "worker", "billing", "scheduler"};
    // Stamp, level, bracketed component, then message: the layout the regex stage's pattern
    // expects.
    return stamp() + " " + level() + " [" + kComponents[n(7)] + "] " + message() + "\n";
  }
  std::string json_line() {
    // The keys ts, level and msg match the keys the JSON stage looks up. No message holds a quote
    // or a backslash, so nothing is escaped.
    return "{\"ts\":\"" + stamp() + "\",\"level\":\"" + level() + "\",\"msg\":\"" + message() +
           "\",\"request_id\":\"" + uuid() + "\",\"latency_ms\":" + std::to_string(n(5000)) + "." +
           std::to_string(n(100)) + ",\"host\":\"web-" + std::to_string(n(40)) + "\"}\n";
  }
};

// Returns the full path so the caller can read the file and remove it later.
std::string write_file(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

std::string gzip_of(const std::string& data) {
  z_stream z{};
  // windowBits of 16 + MAX_WBITS makes zlib write a gzip header and trailer, so zcat and the gzip
  // reader accept the file; level 6, memLevel 8.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper size for the whole input, which lets a single deflate call with
  // Z_FINISH compress everything.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // total_out is the compressed length; the unused tail of the bound is cut.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd_of(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // Level 3; ZSTD_compress returns the written size, which shrinks the buffer.
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// The baseline: every line of the bytes found with memchr, lengths summed.
uint64_t memchr_split(const std::string& bytes) {
  // Sums each line's length plus one per line. For "ab\ncd\n" this is 4 + 2 = 6, the byte count,
  // which is the measure read_lines returns.
  uint64_t total = 0, lines = 0;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    // A last line without a newline ends at end; p then passes end and the loop stops.
    if (!nl) nl = end;
    total += nl - p;
    ++lines;
    p = nl + 1;
  }
  return total + lines;
}

// The second baseline: read(2) of the file in 1 MiB pieces and a memchr split of
// each piece (no line crosses a piece here: only the count matters).
uint64_t read_and_split(const std::string& path) {
  // The file is read in 1 MiB pieces into one reused buffer.
  std::vector<char> buf(1 << 20);
  int fd = open(path.c_str(), O_RDONLY);
  uint64_t lines = 0;
  ssize_t n;
  while ((n = read(fd, buf.data(), buf.size())) > 0) {
    const char* p = buf.data();
    const char* end = p + n;
    // Only newlines are counted, so a line split across two reads counts once, in the read that
    // holds its newline.
    while (const void* nl = std::memchr(p, '\n', end - p)) {
      ++lines;
      p = static_cast<const char*>(nl) + 1;
    }
  }
  close(fd);
  return lines;
}

uint64_t read_lines(const std::string& path, SourceKind kind) {
  // The process exits on a failed open, since no stage can go on without its file.
  auto src = open_source(path, kind, 0);
  if (!src.ok()) {
    std::fprintf(stderr, "%s\n", src.error().message().c_str());
    std::exit(1);
  }
  LineReader reader(std::move(src).value(), 0);
  Line line;
  uint64_t total = 0;
  for (;;) {
    auto r = reader.next(line);
    // Stops at the end or on an error; an error is not reported here.
    if (!r.ok() || !*r) break;
    // Adds one byte per line beyond its text, as memchr_split does, so both count the same total.
    total += line.text.size() + 1;
  }
  return total;
}

// Only counts, so the record stages measure reading, assembly and parsing with no downstream work.
class CountSink final : public RecordSink {
 public:
  void record(const ParsedRecord& r) override {
    ++records;
    bytes += r.message.size();
    // timed and leveled count the records whose time or level was parsed. They are printed as a
    // check that the keys and groups were found.
    timed += r.time.has_value();
    leveled += r.level.has_value();
  }
  uint64_t records = 0, bytes = 0, timed = 0, leveled = 0;
};

CountSink read_format(const std::string& path, const CompiledFormat& f) {
  CountSink sink;
  // Always a plain source: the JSON and regex stages read uncompressed files.
  auto r = read_records(path, SourceKind::Plain, f, {}, sink, nullptr);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::exit(1);
  }
  return sink;
}

}  // namespace

int main(int argc, char** argv) {
  // 64 MiB of text by default. The optional second argument names the one stage to run.
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::string only = argc > 2 ? argv[2] : "";
  // An empty name selects every stage.
  auto stage = [&](const char* name) { return only.empty() || only == name; };
  // One core for everything: this process and the tools it compares against
  // (zstd's command line tool would otherwise decode and write on two threads).
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Takes the lowest core in the current affinity mask, or core 0 if the mask cannot be read.
  int core = 0;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
    while (core < CPU_SETSIZE - 1 && !CPU_ISSET(core, &cpus)) ++core;
  CPU_ZERO(&cpus);
  CPU_SET(core, &cpus);
  // The external tools are pinned to the same core with taskset further down.
  sched_setaffinity(0, sizeof cpus, &cpus);
  char tmpl[] = "/tmp/bench-input-XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl and returns the directory it created.
  std::string dir = mkdtemp(tmpl);
  Gen gen;
  std::string text;
  while (text.size() < (mib << 20)) text += gen.text_line();
  std::string json;
  while (stage("json") && json.size() < (mib << 20)) json += gen.json_line();
  const double mb = text.size() / 1e6, jmb = json.size() / 1e6;
  std::string plain_path = write_file(dir, "app.log", text);
  // The compressed files exist only for their stages; their paths stay empty otherwise and are
  // skipped at cleanup.
  std::string gz_path = stage("gzip") ? write_file(dir, "app.log.gz", gzip_of(text)) : "";
  std::string zst_path = stage("zstd") ? write_file(dir, "app.log.zst", zstd_of(text)) : "";
  std::string json_path = write_file(dir, "app.jsonl", json);
  std::printf("input: %.1f MB of text lines, %.1f MB of JSON lines, one core\n\n", mb, jmb);

  // Storing each result in a volatile keeps the compiler from dropping the timed work.
  volatile uint64_t sink = 0;
  if (stage("plain")) {
  // Both rates divide the same mb by a best time. With a baseline of 0.07 s and a reader time of
  // 0.10 s, the ratio is 0.70, the printed target.
  auto [base, plain] = paired([&] { sink = memchr_split(text); },
                              [&] { sink = read_lines(plain_path, SourceKind::Plain); });
  std::printf("plain lines        %8.0f MB/s   memchr split %8.0f MB/s   ratio %.2f (target >= 0.70)\n",
              mb / plain, mb / base, base / plain);
  // Here the baseline reads the same file as well, so the ratio shows the reader's cost over plain
  // read(2) and memchr.
  auto [file_base, plain2] = paired([&] { sink = read_and_split(plain_path); },
                                    [&] { sink = read_lines(plain_path, SourceKind::Plain); });
  std::printf("plain lines        %8.0f MB/s   read+memchr  %8.0f MB/s   ratio %.2f (the same file through read(2))\n",
              mb / plain2, mb / file_base, file_base / plain2);

  }
  // Wraps a shell command in a closure so paired can time it like a function; a failing command
  // exits the process.
  auto run_tool = [](const std::string& command) {
    return [command] {
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
      }
    };
  };
  if (stage("gzip")) {
  // Three rounds here; both rates use mb, the uncompressed size, so tool and reader are compared
  // per byte of output.
  auto [zcat, gz] = paired(run_tool("taskset -c " + std::to_string(core) + " zcat " + gz_path + " > /dev/null"),
                           [&] { sink = read_lines(gz_path, SourceKind::Gzip); }, 3);
  std::printf("gzip lines         %8.0f MB/s   zcat         %8.0f MB/s   ratio %.2f (target >= 0.90)\n", mb / gz,
              mb / zcat, zcat / gz);

  }
  if (stage("zstd")) {
  auto [zstd_tool, zs] = paired(run_tool("taskset -c " + std::to_string(core) + " zstd -q -dc " + zst_path + " > /dev/null"),
                                [&] { sink = read_lines(zst_path, SourceKind::Zstd); }, 5);
  std::printf("zstd lines         %8.0f MB/s   zstd -dc     %8.0f MB/s   ratio %.2f (target >= 0.90)\n", mb / zs,
              mb / zstd_tool, zstd_tool / zs);

  }
  if (stage("records")) {
  LogFormatSpec plain_spec;
  // A default spec is the plain format, and value() takes the compile result as successful.
  CompiledFormat plain_format = std::move(compile_format(plain_spec)).value();
  auto [base, assembled] = paired([&] { sink = memchr_split(text); },
                                  [&] { sink = read_format(plain_path, plain_format).records; }, 5);
  std::printf("plain records      %8.0f MB/s   (assembly and parsing of the plain format; ratio %.2f to memchr)\n",
              mb / assembled, base / assembled);
  }

  if (stage("json")) {
  LogFormatSpec json_spec;
  json_spec.kind = FormatKind::Json;
  json_spec.message_keys = {"msg", "message"};
  json_spec.time_keys = {"ts", "time"};
  json_spec.level_keys = {"level"};
  CompiledFormat json_format = std::move(compile_format(json_spec)).value();
  CountSink js;
  // js keeps the last run's counts, which describe one full pass.
  double jt = seconds([&] { js = read_format(json_path, json_format); });
  std::printf("json records       %8.0f MB/s   %6.2f M records/s (target >= 300 MB/s); timed %llu of %llu\n",
              jmb / jt, js.records / jt / 1e6, (unsigned long long)js.timed, (unsigned long long)js.records);

  }
  if (stage("regex")) {
  LogFormatSpec rx;
  rx.kind = FormatKind::Regex;
  // Matches the lines Gen writes: a timestamp with fractional seconds, an uppercase level, a
  // bracketed component, and the rest as the message.
  rx.pattern = R"(^(?P<ts>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+) (?P<level>[A-Z]+) \[(?P<component>[^\]]+)\] (?P<msg>.*)$)";
  rx.time_group = "ts";
  rx.level_group = "level";
  rx.message_group = "msg";
  // This compile result is checked, printing the error and returning 1 on failure.
  auto compiled = compile_format(rx);
  if (!compiled.ok()) {
    std::fprintf(stderr, "%s\n", compiled.error().message().c_str());
    return 1;
  }
  CompiledFormat rx_format = std::move(compiled).value();
  CountSink rs;
  double rt = seconds([&] { rs = read_format(plain_path, rx_format); });
  std::printf("regex records      %8.0f MB/s   %6.2f M records/s (target >= 1 M/s); timed %llu of %llu\n", mb / rt,
              rs.records / rt / 1e6, (unsigned long long)rs.timed, (unsigned long long)rs.records);
  }

  // Empty paths belong to stages that did not run.
  for (const std::string& p : {plain_path, gz_path, zst_path, json_path})
    if (!p.empty()) std::remove(p.c_str());
  // rmdir works only on an empty directory, so it comes after the files are removed.
  rmdir(dir.c_str());
  (void)sink;
  return 0;
}
