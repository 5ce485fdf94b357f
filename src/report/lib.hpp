// Report data: the typed form of a result that the Python side hands over as columns,
// and the dispatch to the four renderers (GitHub job summary, JUnit XML, chat message,
// Prometheus exposition). The data is plain values decoded at the boundary; every
// renderer is a pure function of it and cannot fail, so the only errors here are the
// ones of choosing a renderer.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/level.hpp"

namespace tessera::report {

struct RunSummary {
  std::string name;
  uint64_t records = 0;
  uint64_t unparsed = 0;
};

// One template of a list. Absent columns leave their defaults: empty texts, no level,
// counts 0, no ratio.
struct TemplateRow {
  std::string text;
  std::string id;
  std::optional<Level> level;  // none when absent or not exactly one of the six names
  uint64_t before = 0;
  uint64_t after = 0;
  std::optional<double> ratio;
  std::string first;
  std::string last;
  // Where the first and last record of the template are, as "file:line"; empty when the
  // result has no places (the `first_at` and `last_at` columns). The texts show them
  // only when they are given, so that a report of a result without places is unchanged.
  std::string first_at;
  std::string last_at;
  // A gate's verdict on a new template (the `failing` column): it fails the check,
  // or it does not. None: the level decides (WARN+ fails).
  std::optional<bool> failing;
};

// WARN, ERROR or FATAL.
bool is_warn_plus(const TemplateRow& row);

// Whether a new template fails: the gate's verdict when the row has one, else WARN+.
bool fails(const TemplateRow& row);

// A row list reordered failing rows first, then the others, each group in its given
// order. The pointers refer into `rows`.
std::vector<const TemplateRow*> warn_first(const std::vector<TemplateRow>& rows);

struct LevelCount {
  std::string name;
  uint64_t count = 0;
};

// One run: its summary, its templates most frequent first, its records per level.
struct AnalysisReport {
  RunSummary run;
  std::vector<TemplateRow> templates;
  std::vector<LevelCount> levels;
  std::vector<std::string> warnings;
};

// A comparison of two runs. `added` is the list of new templates; each list is in the
// order in which it is to be reported (most significant first).
struct DiffReport {
  RunSummary before;
  RunSummary after;
  std::vector<TemplateRow> added;
  std::vector<TemplateRow> changed;
  std::vector<TemplateRow> disappeared;
  uint64_t unchanged = 0;
  std::vector<std::string> warnings;
  // The new templates carry a gate's verdicts (a `failing` column) or the data names
  // `failures`: the texts then speak of failing templates instead of WARN+ ones.
  bool gate = false;
  // What else failed the gate (a run without records, unread lines): each is a failing
  // test case of the JUnit report and part of the summary's verdict.
  std::vector<std::string> failures;
};

using ReportData = std::variant<AnalysisReport, DiffReport>;

enum class ReportKind { GithubSummary, Junit, ChatMessage, Prometheus };

// "github-summary", "junit", "chat-message" or "prometheus"; an unknown name fails
// with "unknown report {}" (the name as a quoted literal).
Result<ReportKind> parse_report_kind(std::string_view name);
std::string_view report_name(ReportKind kind);

struct ReportOptions {
  uint64_t top = 0;        // templates listed per section
  uint64_t max_bytes = 0;  // GitHub summary only: size limit of the UTF-8 text
  uint64_t max_chars = 0;  // chat message only: character budget of the listed lines
};

// Renders `data` with the renderer of `kind`. Fails only for a JUnit report of an
// analysis: "the junit report renders diff results".
Result<std::string> render(ReportKind kind, const ReportData& data, const ReportOptions& options);

}  // namespace tessera::report
