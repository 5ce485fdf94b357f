// Timing driver for the report renderers. Two inputs: a diff of many ordinary template
// texts, every row listed, and a diff of few rows with 1 MB texts (hostile input).
// Each renderer's throughput over the template text bytes it is given is reported
// beside a memchr line split of the same bytes, measured in the same run.
//
// Usage: bench_report [seconds per measurement, default 0.5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "report/lib.hpp"

using namespace tessera::report;
using Clock = std::chrono::steady_clock;

namespace {

// Best time of one call over repeated calls for about `seconds`.
double best_seconds(const std::function<size_t()>& run, double seconds) {
  double best = 1e30;
  size_t sink = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  do {
    const auto t0 = Clock::now();
    sink += run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  } while (Clock::now() < until);
  if (sink == 42) std::puts("");  // keeps the work observable
  return best;
}

std::vector<TemplateRow> make_rows(size_t n, size_t text_bytes, uint64_t seed) {
  static const char* words[] = {"user", "<*>", "connected", "from", "session", "timeout", "after", "ms",
                                "GET", "/api/v1/items", "status", "@here", "\"quoted\"", "tab\there", "<b>&"};
  std::vector<TemplateRow> rows(n);
  uint64_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    TemplateRow& r = rows[i];
    while (r.text.size() < text_bytes) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      r.text += words[(x >> 33) % std::size(words)];
      r.text += ' ';
    }
    r.text.resize(text_bytes);
    r.id = std::to_string(x);
    // One row in seven has no level, as in a real run.
    if (const uint64_t l = (x >> 20) % 7; l < tessera::kLevelCount) r.level = static_cast<tessera::Level>(l);
    r.before = (x >> 8) % 1000;
    r.after = (x >> 16) % 100000;
    r.ratio = 1.5;
    r.first = "2026-01-01T00:00:00Z";
    r.last = "2026-01-02T00:00:00Z";
  }
  return rows;
}

void run_case(const char* title, size_t rows, size_t text_bytes, double seconds) {
  DiffReport d;
  d.before = {"/var/log/before.log", 1000000, 0};
  d.after = {"/var/log/after.log", 2000000, 3};
  d.added = make_rows(rows, text_bytes, 1);
  d.changed = make_rows(rows, text_bytes, 2);
  d.disappeared = make_rows(rows, text_bytes, 3);
  const ReportData data = d;
  std::string all;
  for (const auto* list : {&d.added, &d.changed, &d.disappeared})
    for (const auto& r : *list) (all += r.text) += '\n';
  const double mb = all.size() / 1e6;

  const double base = best_seconds(
      [&] {
        size_t lines = 0;
        const char* p = all.data();
        const char* end = p + all.size();
        while (const void* nl = std::memchr(p, '\n', end - p)) {
          ++lines;
          p = static_cast<const char*>(nl) + 1;
        }
        return lines;
      },
      seconds);
  std::printf("%s: %zu rows x 3 lists, %zu-byte texts, %.1f MB of texts\n", title, rows, text_bytes, mb);
  std::printf("  %-34s %10.1f MB/s  (baseline)\n", "memchr line split", mb / base);
  struct Case {
    const char* name;
    ReportKind kind;
    ReportOptions options;
  };
  const Case cases[] = {
      {"github-summary, all rows fit", ReportKind::GithubSummary, {rows, 1ull << 40, 0}},
      {"github-summary, shortened to 64 KB", ReportKind::GithubSummary, {rows, 65536, 0}},
      {"junit", ReportKind::Junit, {rows, 0, 0}},
      {"chat-message", ReportKind::ChatMessage, {rows, 0, 1ull << 40}},
      {"prometheus", ReportKind::Prometheus, {rows, 0, 0}},
  };
  for (const Case& c : cases) {
    size_t out_bytes = 0;
    const double t = best_seconds(
        [&] {
          out_bytes = render(c.kind, data, c.options)->size();
          return out_bytes;
        },
        seconds);
    std::printf("  %-34s %10.1f MB/s  %6.3fx baseline  (%zu bytes out, %.2f ms)\n", c.name, mb / t, base / t,
                out_bytes, t * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  run_case("ordinary texts", 5000, 160, seconds);
  run_case("1 MB texts", 8, 1 << 20, seconds);
  return 0;
}
