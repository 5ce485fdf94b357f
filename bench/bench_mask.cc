// Masking throughput on a generated corpus of realistic log messages.
//
// Every figure is reported as MB/s and as a ratio against a baseline measured in the
// same run over the same bytes: a memchr line split. Times are the best of a few
// runs, in thread CPU time, on one core. The gate's cost is reported as
// the ratio of the gated configuration to the default rules alone.
//
//   bench_mask [megabytes]   (default 16)
//   bench_mask --dump        (writes 4 MB of the corpus to standard output)
#include <algorithm>
#include <time.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/default_masks.hpp"
#include "core/masker.hpp"
#include "core/readable_masks.hpp"
#include "core/tokenizer.hpp"

using namespace tessera;

namespace {

// Message shapes: words and typed slots. A deterministic generator builds a few
// hundred shapes, and messages are drawn from them with a skewed distribution, as
// in real logs where a few shapes dominate.
const char* kWords[] = {
    "connection", "accepted", "closed", "request", "served", "user", "login", "failed", "retrying", "cache",
    "miss", "hit", "worker", "started", "stopped", "timeout", "after", "bytes", "sent", "received", "from",
    "to", "in", "for", "session", "expired", "query", "took", "rows", "updated", "job", "queued", "done",
    "disk", "usage", "at", "percent", "GET", "POST", "status", "handler", "error", "warning", "backend",
    "upstream", "responded", "with", "checksum", "mismatch", "block", "replica", "elected", "leader",
    "term", "snapshot", "written", "compaction", "level", "files", "deleted", "config", "reloaded"};

enum Slot { kWord, kNum, kFloat, kIp, kIpPort, kUuid, kPath, kHex, kTs, kKeyVal, kDuration, kSlots };

std::string fill(Slot s, std::mt19937& rng) {
  auto n = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  char buf[128];
  switch (s) {
    case kWord: return kWords[n(0, std::size(kWords) - 1)];
    case kNum: return std::to_string(n(0, 1 << n(1, 24)));
    case kFloat: std::snprintf(buf, sizeof buf, "%d.%02d", n(0, 999), n(0, 99)); return buf;
    case kIp: std::snprintf(buf, sizeof buf, "10.%d.%d.%d", n(0, 255), n(0, 255), n(1, 254)); return buf;
    case kIpPort: std::snprintf(buf, sizeof buf, "192.168.%d.%d:%d", n(0, 255), n(1, 254), n(1024, 65535)); return buf;
    case kUuid:
      std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%04x%08x", unsigned(rng()), n(0, 65535), n(0, 65535),
                    n(0, 65535), n(0, 65535), unsigned(rng()));
      return buf;
    case kPath:
      std::snprintf(buf, sizeof buf, "/var/lib/%s/%s-%d.log", kWords[n(0, 20)], kWords[n(21, 40)], n(0, 99));
      return buf;
    case kHex: std::snprintf(buf, sizeof buf, "0x%x", unsigned(rng())); return buf;
    case kTs:
      std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:%02d.%03dZ", n(1, 12), n(1, 28), n(0, 23), n(0, 59),
                    n(0, 59), n(0, 999));
      return buf;
    case kKeyVal: std::snprintf(buf, sizeof buf, "%s=%s", kWords[n(0, 30)], kWords[n(31, 60)]); return buf;
    case kDuration: std::snprintf(buf, sizeof buf, "%dms", n(1, 5000)); return buf;
    default: return "";
  }
}

std::vector<std::string> corpus(size_t bytes) {
  std::mt19937 rng(42);
  std::vector<std::vector<int>> shapes(300);
  for (auto& shape : shapes) {
    int len = std::uniform_int_distribution<int>(5, 18)(rng);
    for (int i = 0; i < len; ++i) {
      // Mostly words, as in real messages; a variable part now and then.
      bool slot = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
      shape.push_back(slot ? std::uniform_int_distribution<int>(1, kSlots - 1)(rng)
                           : -1 - std::uniform_int_distribution<int>(0, std::size(kWords) - 1)(rng));
    }
  }
  std::vector<std::string> out;
  size_t total = 0;
  std::geometric_distribution<int> pick(0.02);
  while (total < bytes) {
    const auto& shape = shapes[std::min<size_t>(pick(rng), shapes.size() - 1)];
    std::string m;
    for (int item : shape) {
      if (!m.empty()) m += ' ';
      m += item < 0 ? kWords[-1 - item] : fill(static_cast<Slot>(item), rng);
    }
    total += m.size() + 1;
    out.push_back(std::move(m));
  }
  return out;
}

// CPU time of this thread: the machine is shared, and wall time would count the
// time other processes hold the core.
double now() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Best of `runs` timings of f(), in seconds.
template <class F>
double best(int runs, F&& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    double t = now();
    f();
    b = std::min(b, now() - t);
  }
  return b;
}

Masker compile(std::vector<MaskRule> rules) {
  auto m = Masker::compile(rules);
  if (!m.ok()) {
    std::fprintf(stderr, "compile failed: %s\n", m.error().message().c_str());
    std::exit(1);
  }
  return std::move(m).value();
}

std::vector<MaskRule> plus_defaults(std::vector<MaskRule> rules) {
  for (auto& d : default_rules()) rules.push_back(d);
  return rules;
}

}  // namespace

int main(int argc, char** argv) {
  // --dump writes the corpus (one message a line) instead, for profiling elsewhere.
  if (argc > 1 && std::strcmp(argv[1], "--dump") == 0) {
    for (auto& m : corpus(4 << 20)) std::puts(m.c_str());
    return 0;
  }
  size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  auto messages = corpus(mb << 20);
  std::string joined;
  for (auto& m : messages) (joined += m) += '\n';
  const double total_mb = joined.size() / 1e6;
  std::printf("corpus: %zu messages, %.1f MB, mean %.0f bytes\n", messages.size(), total_mb,
              double(joined.size()) / messages.size());

  // Baseline: memchr line split of the same bytes.
  volatile size_t sink = 0;
  double base = best(9, [&] {
    size_t lines = 0;
    const char* p = joined.data();
    const char* end = p + joined.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!nl) break;
      ++lines;
      p = nl + 1;
    }
    sink = sink + lines;
  });
  std::printf("%-44s %9.0f MB/s   1.00x\n", "baseline: memchr line split", total_mb / base);

  // One pass of a masker over every message, in seconds.
  auto pass = [&](const Masker& m, bool spans) {
    std::string out;
    std::vector<MaskSpan> sp;
    double t = now();
    size_t bytes = 0;
    for (auto& msg : messages) {
      if (spans)
        m.mask_with_spans(msg, out, sp);
      else
        m.mask(msg, out);
      bytes += out.size();
    }
    sink = sink + bytes;
    return now() - t;
  };
  auto changed = [&](const Masker& m) {
    std::string out;
    size_t n = 0;
    for (auto& msg : messages) {
      m.mask(msg, out);
      n += out != msg;
    }
    return 100.0 * n / messages.size();
  };

  Masker defaults = compile(default_rules());
  Masker readable = compile(readable_rules());
  // Three custom rules whose literals never occur in the corpus: the gate skips the
  // regex engine for every message.
  std::vector<MaskRule> absent = {
      {"card", "\\b(?:card|pan)=\\d{13,19}\\b", "<CARD>", true, MaskCheck::Luhn},
      {"token", "bearer [A-Za-z0-9._~+/-]+=*", "<TOKEN>", false, std::nullopt},
      {"mail", "[\\w.+-]+@[\\w-]+\\.[\\w.]+", "<MAIL>", false, std::nullopt},
  };
  Masker gated = compile(plus_defaults(absent));
  if (!gated.first_layer_is_gated()) std::printf("warning: the gated configuration is not gated\n");
  // The same rules and one without literals, which leaves the layer ungated: every
  // message goes through the regex engine.
  absent.push_back({"never", "[A-Z]{6}\\d{12}", "<NEVER>", true, std::nullopt});
  Masker ungated = compile(plus_defaults(absent));
  if (ungated.first_layer_is_gated()) std::printf("warning: the ungated configuration is gated\n");
  // Custom rules that match often in this corpus.
  Masker frequent = compile(plus_defaults({
      {"kv", "\\b(?:user|session|worker|job)=\\w+", "<KV>", true, std::nullopt},
      {"dur", "\\b\\d+ms\\b", "<DUR>", true, std::nullopt},
      {"file", "/var/lib/\\S+", "<FILE>", true, std::nullopt},
  }));

  struct Config {
    const char* label;
    const Masker* m;
    bool spans;
    double best = 1e30;
  };
  Config configs[] = {
      {"default rules (scanner)", &defaults, false},
      {"readable rules (scanner)", &readable, false},
      {"3 absent custom rules + defaults (gated)", &gated, false},
      {"same + 1 rule without literals (ungated)", &ungated, false},
      {"3 frequent custom rules + defaults", &frequent, false},
      {"default rules, mask with spans (RE2)", &defaults, true},
  };
  // Rounds interleave the configurations, so that a burst of load on the shared
  // machine hits all of them alike; each keeps its best pass.
  for (int round = 0; round < 7; ++round)
    for (Config& c : configs) c.best = std::min(c.best, pass(*c.m, c.spans));
  for (const Config& c : configs) {
    std::printf("%-44s %9.0f MB/s  %5.3fx of baseline  time %.3fx of default rules  (%.0f%% of messages changed)\n",
                c.label, total_mb / c.best, base / c.best, c.best / configs[0].best, changed(*c.m));
  }

  // Masking and cutting into tokens with the replacements' spans, as the counting
  // pass and value collection do: the masker's path (the built-in rules alone write
  // into the reused padded buffer), against masking with spans into a string that is
  // then padded and cut, the path every rule list took before.
  auto tokenizer = Tokenizer::build(" \t=,;()[]{}\"'|");
  if (!tokenizer.ok()) return 1;
  auto cut_pass = [&](const Masker& m, bool appended) {
    MaskedTokens out;
    std::vector<MaskSpan> sp;
    double t = now();
    size_t tokens = 0;
    for (auto& msg : messages) {
      if (appended) {
        m.mask_with_spans(msg, out.buffer, sp);
        const size_t size = out.buffer.size();
        out.buffer.resize(std::max(size + Tokenizer::kPadding, MaskedTokens::kReadable));
        out.tokens.text = std::string_view(out.buffer.data(), size);
        tokenizer->cut(out.tokens.text, out.buffer.size(), out.tokens);
      } else {
        m.mask_tokens_with_spans(msg, *tokenizer, out, sp);
      }
      tokens += out.tokens.spans.size() + sp.size();
    }
    sink = sink + tokens;
    return now() - t;
  };
  struct CutConfig {
    const char* label;
    const Masker* m;
    double padded = 1e30, appended = 1e30;
  };
  CutConfig cuts[] = {{"default rules", &defaults}, {"readable rules", &readable}};
  for (int round = 0; round < 7; ++round) {
    for (CutConfig& c : cuts) {
      c.padded = std::min(c.padded, cut_pass(*c.m, false));
      c.appended = std::min(c.appended, cut_pass(*c.m, true));
    }
  }
  for (const CutConfig& c : cuts) {
    std::printf("%-44s %9.0f MB/s  %5.3fx of baseline  masked into a string, then cut: %9.0f MB/s, %5.3fx of that\n",
                (std::string(c.label) + ", mask and cut with spans").c_str(), total_mb / c.padded, base / c.padded,
                total_mb / c.appended, c.appended / c.padded);
  }
  return 0;
}
