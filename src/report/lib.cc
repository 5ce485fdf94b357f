/*
 * Holds the helpers shared by the report renderers and dispatches to them. A row fails by its own
 * failing flag when that is set, and otherwise by being WARN or above. warn_first orders rows by
 * that test, and render picks the renderer for a ReportKind. Report names map to kinds by their
 * position in kReportNames.
 */
#include "report/lib.hpp"

#include "report/chat.hpp"
#include "report/github.hpp"
#include "report/junit.hpp"
#include "report/prometheus.hpp"
#include "report/text.hpp"

namespace tessera::report {
namespace {

// Positions must match the ReportKind enumerators, since parse_report_kind and report_name convert
// between index and kind by a plain cast.
constexpr std::string_view kReportNames[] = {"github-summary", "junit", "chat-message", "prometheus"};

}  // namespace

bool is_warn_plus(const TemplateRow& row) {
  return row.level && *row.level >= Level::Warn;
}

bool fails(const TemplateRow& row) { return row.failing ? *row.failing : is_warn_plus(row); }

// Two passes keep the input order within each group: with b and d failing, [a, b, c, d] comes out
// as [b, d, a, c].
std::vector<const TemplateRow*> warn_first(const std::vector<TemplateRow>& rows) {
  std::vector<const TemplateRow*> out;
  out.reserve(rows.size());
  for (const TemplateRow& row : rows)
    if (fails(row)) out.push_back(&row);
  for (const TemplateRow& row : rows)
    if (!fails(row)) out.push_back(&row);
  return out;
}

Result<ReportKind> parse_report_kind(std::string_view name) {
  for (size_t i = 0; i < std::size(kReportNames); ++i)
    if (name == kReportNames[i]) return static_cast<ReportKind>(i);
  return EngineError::message("unknown report " + quote_literal(name));
}

std::string_view report_name(ReportKind kind) { return kReportNames[static_cast<size_t>(kind)]; }

Result<std::string> render(ReportKind kind, const ReportData& data, const ReportOptions& options) {
  switch (kind) {
    case ReportKind::GithubSummary:
      return render_github_summary(data, options.top, options.max_bytes);
    case ReportKind::ChatMessage:
      return render_chat_message(data, options.top, options.max_chars);
    case ReportKind::Prometheus:
      return render_prometheus(data, options.top);
    case ReportKind::Junit:
      if (const auto* diff = std::get_if<DiffReport>(&data)) return render_junit(*diff, options.top);
      return EngineError::message("the " + std::string(report_name(kind)) + " report renders diff results");
  }
  return EngineError::message("unknown report");  // unreachable: every kind is handled above
}

}  // namespace tessera::report
