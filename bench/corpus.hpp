// A deterministic generator of realistic application logs for the benchmarks:
// hundreds of message shapes built from a few dozen verbs, nouns and components,
// with numbers, durations, IPv4 addresses, UUIDs, hex ids, paths, ISO timestamps,
// levels, and Java-style stack traces after some errors. The same seed gives the
// same bytes on every machine.
//
// A second profile, `short_lines`, writes system logs instead: syslog lines of
// daemons (sshd, systemd, cron, dhclient, postfix), the kernel ring buffer, web server
// access lines, scheduler and storage-node lines; 40 to 120 bytes, about 70 on
// average, where the cost per record rather than per byte decides the speed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tessera::bench {

// Draws are a pure function of the seed and the number of prior calls, so the generators below
// give the same bytes only while every function keeps the same draws in the same order; adding,
// removing or reordering any `below` call shifts every later byte.
class Rng {
 public:
  // The seed is multiplied and offset before use, so seed 0 starts from state 1 and nearby seeds
  // start from far-apart states.
  explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Each call advances the state by a fixed odd step and mixes the new state with shifts and
  // multiplies, so consecutive results differ in most bits.
  uint64_t next() {  // splitmix64
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Reduces one draw to the range 0 to n - 1 by remainder; for example, below(16) yields one hex
  // digit index. n must be nonzero.
  uint64_t below(uint64_t n) { return next() % n; }

 private:
  uint64_t s_;
};

struct CorpusOptions {
  bool timestamps = true;     // "2026-12-01T08:00:00.123Z LEVEL [component] message"
  bool stack_traces = false;  // continuation lines after some ERROR records
  bool short_lines = false;   // the system-log profile (ignores the two flags above)
};

// Appends one system-log line of 40 to 120 bytes (line feed included) to `out`.
void append_short_line(Rng& rng, uint64_t index, std::string& out);

// Appends one record (possibly several lines, each ending in a line feed) to `out`.
void append_record(Rng& rng, uint64_t index, const CorpusOptions& opt, std::string& out);

// Writes records to `path` until it holds at least `bytes` bytes. Returns the count
// of records, or 0 when the file cannot be written.
uint64_t write_corpus(const std::string& path, uint64_t bytes, uint64_t seed, const CorpusOptions& opt);

// ---------------------------------------------------------------------------------
// Inline definitions: the benchmark drivers are single translation units.

namespace detail {
// The generators index this table with below(12) and the next with below(12), below(16) and so on,
// so each table's length must stay equal to the literal used with it.
inline const char* const kComponents[] = {"http", "db", "cache", "auth", "scheduler", "billing",
                                          "search", "mailer", "storage", "gateway", "queue", "metrics"};
inline const char* const kVerbs[] = {"started", "finished", "failed", "retrying", "accepted", "rejected",
                                     "opened", "closed", "loaded", "saved", "skipped", "timed out"};
inline const char* const kNouns[] = {"request", "connection", "session", "job", "transaction", "upload",
                                     "query", "batch", "lease", "snapshot", "invoice", "token",
                                     "message", "shard", "worker", "stream"};
inline const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi"};
// INFO fills four of the seven slots, so below(7) picks INFO four times in seven and ERROR, the
// only entry starting with 'E', once in seven.
inline const char* const kLevels[] = {"DEBUG", "INFO", "INFO", "INFO", "INFO", "WARN", "ERROR"};
inline const char* const kPaths[] = {"/api/v1/orders", "/api/v1/users", "/healthz", "/api/v2/search",
                                     "/static/app.js", "/api/v1/cart/items", "/login", "/metrics"};

// Takes one draw per digit; n digits are appended in lowercase.
inline void hex(Rng& r, int n, std::string& out) {
  static const char d[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) out.push_back(d[r.below(16)]);
}
inline void num(uint64_t v, std::string& out) { out += std::to_string(v); }
// Writes 32 hex digits in the 8-4-4-4-12 grouping, consuming 32 draws.
inline void uuid(Rng& r, std::string& out) {
  hex(r, 8, out), out += '-', hex(r, 4, out), out += '-', hex(r, 4, out), out += '-', hex(r, 4, out),
      out += '-', hex(r, 12, out);
}
// The first octet is always 10 and the last lies in 1 to 254, so no address ends in 0 or 255;
// three draws are taken.
inline void ip(Rng& r, std::string& out) {
  num(10, out), out += '.', num(r.below(256), out), out += '.', num(r.below(256), out), out += '.',
      num(1 + r.below(254), out);
}
}  // namespace detail

// The pid and the user are drawn for every line, used or not, so each line consumes them before
// its shape is chosen.
inline void append_short_line(Rng& r, uint64_t index, std::string& out) {
  using namespace detail;
  static const char* const kMonths[] = {"Nov", "Dec"};
  static const char* const kUnits[] = {"cron", "ssh", "rsyslog", "nginx", "docker", "containerd", "kubelet",
                                       "systemd-journald", "apt-daily", "logrotate"};
  static const char* const kJobs[] = {"backup", "etl", "train", "render", "index", "compact"};
  // Forty consecutive indices share one second: index 85 gives 1764576000 + 2.
  const uint64_t s = 1764576000 + index / 40;  // some forty lines a second
  // Seconds within the day, split below into hours, minutes and seconds: 3725 becomes 01:02:05.
  const uint64_t day_s = s % 86400;
  const uint64_t pid = 300 + r.below(40000);
  const char* user = kUsers[r.below(8)];
  // Shared scratch space for the syslog prefix, the kernel stamp and the cases that format times;
  // each use appends exactly the count snprintf returned.
  char buf[160];
  static const char* const kHosts[] = {"web1", "web2", "db1", "db2", "gw", "lb1", "nas", "ci7", "k8s-3", "hpc12"};
  // Writes "Mon DD HH:MM:SS host program[pid]: ". The day cycles 1 to 28 and the month name flips
  // every 2419200 seconds (28 days), so dates stay consistent. The host takes a draw on every
  // call.
  auto syslog = [&](const char* program, bool with_pid) {
    int n = std::snprintf(buf, sizeof buf, "%s %2llu %02llu:%02llu:%02llu %s ", kMonths[(s / 2419200) % 2],
                          static_cast<unsigned long long>(1 + (s / 86400) % 28),
                          static_cast<unsigned long long>(day_s / 3600),
                          static_cast<unsigned long long>(day_s / 60 % 60),
                          static_cast<unsigned long long>(day_s % 60), kHosts[r.below(10)]);
    out.append(buf, n);
    out += program;
    if (with_pid) out += '[', num(pid, out), out += ']';
    out += ": ";
  };
  // A kernel line: the syslog prefix without pid, then a bracketed uptime of seconds and six-digit
  // microseconds.
  auto kernel = [&] {
    syslog("kernel", false);
    int n = std::snprintf(buf, sizeof buf, "[%llu.%06llu] ", static_cast<unsigned long long>(r.below(900000)),
                          static_cast<unsigned long long>(r.below(1000000)));
    out.append(buf, n);
  };
  // Ports fall in 1024 to 65023.
  auto port = [&] { num(1024 + r.below(64000), out); };
  // 28 outcomes: cases 0 to 26 are listed and 27 falls to the default. Cases 11, 15, 18 and 22
  // write their own layouts with no syslog prefix.
  switch (r.below(28)) {
    case 0:
      syslog("sshd", true), out += "Accepted publickey for ", out += user, out += " from ", ip(r, out);
      out += " port ", port(), out += " ssh2";
      break;
    case 1:
      syslog("sshd", true), out += "Connection closed by ", ip(r, out), out += " port ", port();
      out += " [preauth]";
      break;
    case 2:
      syslog("sshd", true), out += "pam_unix(sshd:session): session closed for user ", out += user;
      break;
    case 3: syslog("systemd-logind", true), out += "New session ", num(r.below(5000), out), out += " of user ", out += user, out += '.'; break;
    case 4: syslog("systemd[1]", false), out += kUnits[r.below(10)], out += ".service: Succeeded."; break;
    case 5: syslog("systemd[1]", false), out += "Reloading."; break;
    case 6: syslog("CRON", true), out += "(root) CMD (run-parts /etc/cron.hourly)"; break;
    case 7: kernel(), out += "eth", num(r.below(4), out), out += ": link up, 1000 Mbps, full duplex"; break;
    case 8: kernel(), out += "EXT4-fs (sda", num(1 + r.below(4), out), out += "): re-mounted. Opts: (null)"; break;
    case 9: kernel(), out += "Out of memory: Killed process ", num(pid, out), out += " (java)"; break;
    case 10: kernel(), out += "random: crng init done"; break;
    case 11: {
      static const char* const kStatic[] = {"/healthz", "/metrics", "/favicon.ico", "/api/v1/users", "/"};
      ip(r, out);
      int n = std::snprintf(buf, sizeof buf, " - - [%02llu/Dec/2026:%02llu:%02llu:%02llu +0000] \"GET ",
                            static_cast<unsigned long long>(1 + (s / 86400) % 28),
                            static_cast<unsigned long long>(day_s / 3600),
                            static_cast<unsigned long long>(day_s / 60 % 60),
                            static_cast<unsigned long long>(day_s % 60));
      out.append(buf, n);
      // A draw of 0 out of 8 gives 404; the other seven give 200.
      out += kStatic[r.below(5)], out += " HTTP/1.1\" ", num(r.below(8) ? 200 : 404, out), out += ' ';
      num(r.below(5000), out);
      break;
    }
    case 12:
      syslog("slurmctld", true), out += "sched: Allocate JobId=", num(100000 + r.below(900000), out);
      // The shift yields a power of two from 1 to 32 CPUs.
      out += " NodeList=node", num(r.below(64), out), out += " #CPUs=", num(1 << r.below(6), out);
      break;
    case 13: syslog("slurmctld", true), out += "_job_complete: JobId=", num(100000 + r.below(900000), out), out += " done"; break;
    case 14:
      syslog("ceph-osd", true), out += "osd.", num(r.below(48), out), out += " pg ", num(r.below(12), out);
      out += '.', hex(r, 2, out), out += " scrub ok";
      break;
    case 15:
      out += "INFO datanode.DataNode: Receiving block blk_", num(1073741825 + r.below(100000), out), out += '_';
      num(1001 + r.below(9000), out), out += " src: /", ip(r, out), out += ':', port();
      break;
    case 16: syslog("dhclient", true), out += "DHCPACK of ", ip(r, out), out += " from ", ip(r, out); break;
    case 17: syslog("postfix/smtpd", true), out += "disconnect from unknown[", ip(r, out), out += ']'; break;
    case 18:
      // Both arguments of append are evaluated before the call, so snprintf has filled buf when
      // append copies it.
      out += "I1213 ", out.append(buf, std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%06llu",
                                                   static_cast<unsigned long long>(day_s / 3600),
                                                   static_cast<unsigned long long>(day_s / 60 % 60),
                                                   static_cast<unsigned long long>(day_s % 60),
                                                   static_cast<unsigned long long>(r.below(1000000))));
      out += "    ", num(pid, out), out += " kubelet.go:", num(1000 + r.below(2000), out), out += "] SyncLoop (PLEG)";
      break;
    case 19: syslog("su", true), out += "pam_unix(su:session): session opened for user ", out += user; break;
    case 20:
      syslog("kubelet", true), out += "Started ", out += kJobs[r.below(6)], out += '-', hex(r, 5, out);
      out += " in ", num(r.below(900), out), out += "ms";
      break;
    case 21: syslog("named", true), out += "client ", ip(r, out), out += '#', port(), out += ": query: example.com IN A +"; break;
    case 22:
      out.append(buf, std::snprintf(buf, sizeof buf, "[%6llu.%06llu] ", static_cast<unsigned long long>(r.below(900000)),
                                    static_cast<unsigned long long>(r.below(1000000))));
      out += (r.below(2) ? "e1000e: eth0 NIC Link is Down" : "EXT4-fs (sda1): mounted filesystem");
      break;
    case 23: syslog("ntpd", true), out += "adjusting local clock by ", num(r.below(9), out), out += '.', num(r.below(999999), out), out += 's'; break;
    case 24: {
      static const char* const kTargets[] = {"Timers", "Sockets", "Paths", "Network", "Sound Card"};
      syslog("systemd[1]", false), out += (r.below(2) ? "Stopped target " : "Reached target "), out += kTargets[r.below(5)];
      out += '.';
      break;
    }
    case 25:
      syslog("haproxy", true), out += "Server be_app/", out += kHosts[r.below(10)], out += (r.below(3) ? " is UP" : " is DOWN");
      break;
    case 26: syslog("smartd", true), out += "Device: /dev/sd", out += char('a' + r.below(4)), out += ", opened"; break;
    default: syslog("rsyslogd", false), out += "action 'action-", num(r.below(9), out), out += "' resumed"; break;
  }
  // Every branch, including the default, ends here, so each call adds exactly one line.
  out += '\n';
}

// Record layout: an optional timestamp, level and component prefix, then one of sixteen message
// shapes, then, for some errors, a stack trace.
inline void append_record(Rng& r, uint64_t index, const CorpusOptions& opt, std::string& out) {
  using namespace detail;
  // The system-log profile ignores the other two options entirely.
  if (opt.short_lines) return append_short_line(r, index, out);
  // The level is drawn even without timestamps, because the stack-trace test below reads it.
  const char* level = kLevels[r.below(7)];
  if (opt.timestamps) {
    // Each index advances 37 ms and adds at most 29 ms of jitter, so stamps never go backwards:
    // index i ends by 37i + 29, before index i + 1 starts.
    const uint64_t ms = 1764576000000ull + index * 37 + r.below(30);
    const uint64_t s = ms / 1000, day_s = s % 86400;
    char stamp[48];
    // The month is always 12 and the day cycles 1 to 28. For example, day_s 3725 and 123 ms give
    // "2026-12-DDT01:02:05.123Z ".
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
  // Shapes 0 to 2 share the HTTP line, so about 3 records in 16 are requests; the default handles
  // only 15.
  const uint64_t shape = r.below(16);
  // The noun and verb are drawn for every shape, even the HTTP shapes that do not use them, so
  // that each record draws them in the same order.
  const char* noun = kNouns[r.below(16)];
  const char* verb = kVerbs[r.below(12)];
  switch (shape) {
    case 0: case 1: case 2:
      out += (r.below(4) == 0) ? "POST " : "GET ";
      out += kPaths[r.below(8)];
      // The status is 200 plus a hundreds step of 0 to 3 plus 0 to 4: draws 2 and 3 give 403.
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
      // A second noun draw names the table, independent of the subject noun.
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
  // The one-in-three draw happens only for ERROR records with traces enabled, because &&
  // short-circuits, so turning traces on changes every later byte.
  if (opt.stack_traces && level[0] == 'E' && r.below(3) == 0) {
    out += "java.lang.IllegalStateException: ", out += noun, out += ' ', out += verb, out += '\n';
    // Two to seven frames follow the exception line, each ending in a line feed.
    const uint64_t depth = 2 + r.below(6);
    for (uint64_t i = 0; i < depth; ++i) {
      out += "\tat com.example.", out += kComponents[r.below(12)], out += '.', out += noun;
      out += "Handler.handle(", out += noun, out += "Handler.java:", num(10 + r.below(500), out), out += ")\n";
    }
  }
}

// Records are generated into a buffer of about 1 MiB and written whole, so no record is split
// across writes. The file ends at the first buffer boundary at or past `bytes`, and `bytes` of 0
// writes nothing.
inline uint64_t write_corpus(const std::string& path, uint64_t bytes, uint64_t seed, const CorpusOptions& opt) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  Rng rng(seed);
  std::string buf;
  uint64_t written = 0, records = 0;
  while (written < bytes) {
    buf.clear();
    while (buf.size() < (1u << 20)) append_record(rng, records++, opt, buf);
    // On a short write, the file is closed and 0 is returned; whatever was written stays on disk.
    if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
      std::fclose(f);
      return 0;
    }
    // Counts the bytes actually written, which can exceed the request by up to one buffer.
    written += buf.size();
  }
  std::fclose(f);
  return records;
}

}  // namespace tessera::bench
