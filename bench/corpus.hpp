// A deterministic generator of realistic application logs for the benchmarks:
// hundreds of message shapes built from a few dozen verbs, nouns and components,
// with numbers, durations, IPv4 addresses, UUIDs, hex ids, paths, ISO timestamps,
// levels, and Java-style stack traces after some errors. The same seed gives the
// same bytes on every machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessera::bench {

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t s_;
};

struct CorpusOptions {
  bool timestamps = true;     // "2026-12-01T08:00:00.123Z LEVEL [component] message"
  bool stack_traces = false;  // continuation lines after some ERROR records
};

// Appends one record (possibly several lines, each ending in a line feed) to `out`.
void append_record(Rng& rng, uint64_t index, const CorpusOptions& opt, std::string& out);

// Writes records to `path` until it holds at least `bytes` bytes. Returns the count
// of records, or 0 when the file cannot be written.
uint64_t write_corpus(const std::string& path, uint64_t bytes, uint64_t seed, const CorpusOptions& opt);

// ---------------------------------------------------------------------------------
// Inline definitions: the benchmark drivers are single translation units.

namespace detail {
inline const char* const kComponents[] = {"http", "db", "cache", "auth", "scheduler", "billing",
                                          "search", "mailer", "storage", "gateway", "queue", "metrics"};
inline const char* const kVerbs[] = {"started", "finished", "failed", "retrying", "accepted", "rejected",
                                     "opened", "closed", "loaded", "saved", "skipped", "timed out"};
inline const char* const kNouns[] = {"request", "connection", "session", "job", "transaction", "upload",
                                     "query", "batch", "lease", "snapshot", "invoice", "token",
                                     "message", "shard", "worker", "stream"};
inline const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
inline const char* const kLevels[] = {"DEBUG", "INFO", "INFO", "INFO", "INFO", "WARN", "ERROR"};
inline const char* const kPaths[] = {"/api/v1/orders", "/api/v1/users", "/healthz", "/api/v2/search",
                                     "/static/app.js", "/api/v1/cart/items", "/login", "/metrics"};

inline void hex(Rng& r, int n, std::string& out) {
  static const char d[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) out.push_back(d[r.below(16)]);
}
inline void num(uint64_t v, std::string& out) { out += std::to_string(v); }
inline void uuid(Rng& r, std::string& out) {
  hex(r, 8, out), out += '-', hex(r, 4, out), out += '-', hex(r, 4, out), out += '-', hex(r, 4, out),
      out += '-', hex(r, 12, out);
}
inline void ip(Rng& r, std::string& out) {
  num(10, out), out += '.', num(r.below(256), out), out += '.', num(r.below(256), out), out += '.',
      num(1 + r.below(254), out);
}
}  // namespace detail

inline void append_record(Rng& r, uint64_t index, const CorpusOptions& opt, std::string& out) {
  using namespace detail;
  const char* level = kLevels[r.below(7)];
  if (opt.timestamps) {
    const uint64_t ms = 1764576000000ull + index * 37 + r.below(30);
    const uint64_t s = ms / 1000, day_s = s % 86400;
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "2026-12-%02lluT%02llu:%02llu:%02llu.%03lluZ ",
                  static_cast<unsigned long long>(1 + (s / 86400) % 28), static_cast<unsigned long long>(day_s / 3600),
                  static_cast<unsigned long long>(day_s / 60 % 60), static_cast<unsigned long long>(day_s % 60),
                  static_cast<unsigned long long>(ms % 1000));
    out += stamp;
    out += level;
    out += " [";
    out += kComponents[r.below(12)];
    out += "] ";
  }
  const uint64_t shape = r.below(16);
  const char* noun = kNouns[r.below(16)];
  const char* verb = kVerbs[r.below(12)];
  switch (shape) {
    case 0: case 1: case 2:
      out += (r.below(4) == 0) ? "POST " : "GET ";
      out += kPaths[r.below(8)];
      out += ' ', num(200 + r.below(4) * 100 + r.below(5), out), out += ' ';
      num(r.below(2000), out), out += "ms from ", ip(r, out);
      break;
    case 3:
      out += "user ", out += kUsers[r.below(8)], out += ' ', out += verb, out += ' ', out += noun;
      out += " id=", uuid(r, out);
      break;
    case 4:
      out += noun, out += ' ', out += verb, out += " after ", num(r.below(10000), out);
      out += " ms (attempt ", num(1 + r.below(5), out), out += " of 5)";
      break;
    case 5:
      out += "cache ", out += (r.below(2) ? "hit" : "miss"), out += " for key ", out += noun, out += ':';
      hex(r, 16, out);
      break;
    case 6:
      out += "wrote ", num(r.below(1 << 20), out), out += " bytes to /var/lib/app/", out += noun, out += "s/";
      hex(r, 12, out), out += ".dat";
      break;
    case 7:
      out += "connection from ", ip(r, out), out += ':', num(1024 + r.below(60000), out), out += ' ', out += verb;
      break;
    case 8:
      out += "scheduled ", out += noun, out += ' ', num(r.below(100000), out), out += ' ', out += verb;
      out += " in ", num(r.below(900), out), out += '.', num(r.below(10), out), out += 's';
      break;
    case 9:
      out += "payment ", uuid(r, out), out += " for invoice INV-", num(100000 + r.below(900000), out);
      out += ' ', out += verb, out += " amount ", num(r.below(5000), out), out += '.', num(10 + r.below(90), out);
      break;
    case 10:
      out += "slow ", out += noun, out += " took ", num(1000 + r.below(9000), out), out += "ms on table ";
      out += kNouns[r.below(16)], out += 's';
      break;
    case 11:
      out += "worker ", num(r.below(64), out), out += ' ', out += verb, out += " with pid ";
      num(1000 + r.below(60000), out);
      break;
    case 12:
      out += noun, out += " queue depth ", num(r.below(5000), out), out += " exceeds limit ";
      num(1000, out);
      break;
    case 13:
      out += "session ", hex(r, 24, out), out += " of ", out += kUsers[r.below(8)], out += ' ', out += verb;
      out += " idle ", num(r.below(3600), out), out += 's';
      break;
    case 14:
      out += "config reloaded: ", num(r.below(300), out), out += " keys, ", num(r.below(10), out);
      out += " changed by ", out += kUsers[r.below(8)];
      break;
    default:
      out += "failed to ", out += (r.below(2) ? "open " : "write "), out += "/srv/", out += noun, out += '/';
      hex(r, 8, out), out += ": ", out += (r.below(2) ? "permission denied" : "no space left on device");
      break;
  }
  out += '\n';
  if (opt.stack_traces && level[0] == 'E' && r.below(3) == 0) {
    out += "java.lang.IllegalStateException: ", out += noun, out += ' ', out += verb, out += '\n';
    const uint64_t depth = 2 + r.below(6);
    for (uint64_t i = 0; i < depth; ++i) {
      out += "\tat com.example.", out += kComponents[r.below(12)], out += '.', out += noun;
      out += "Handler.handle(", out += noun, out += "Handler.java:", num(10 + r.below(500), out), out += ")\n";
    }
  }
}

inline uint64_t write_corpus(const std::string& path, uint64_t bytes, uint64_t seed, const CorpusOptions& opt) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  Rng rng(seed);
  std::string buf;
  uint64_t written = 0, records = 0;
  while (written < bytes) {
    buf.clear();
    while (buf.size() < (1u << 20)) append_record(rng, records++, opt, buf);
    if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
      std::fclose(f);
      return 0;
    }
    written += buf.size();
  }
  std::fclose(f);
  return records;
}

}  // namespace tessera::bench
