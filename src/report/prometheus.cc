/*
 * Renders a result as Prometheus gauge text by appending to one string: `render_prometheus` picks
 * the analysis or diff writer, and each writer emits families as a `header` followed by `sample`
 * lines. Every outside text reaches a label only through `label_value`, which cleans and then
 * escapes it. A family whose samples depend on data (levels, listed templates) gets its header
 * only when at least one sample follows.
 */
#include "report/prometheus.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "report/text.hpp"

namespace tessera::report {
namespace {

// Character budgets for `clean`; the "..." of a cut counts toward them, and the backslashes added
// by escaping do not.
constexpr size_t kLabelChars = 64;
constexpr size_t kTemplateChars = 120;

using Label = std::pair<std::string_view, std::string>;

// A label value: cleaned, then backslashes doubled and double quotes escaped.
std::string label_value(std::string_view text, size_t limit = kLabelChars) {
  // Escaping runs after cleaning, so the "\x01" that clean writes for byte 0x01 leaves here as
  // "\\x01".
  std::string out;
  for (char c : clean(text, limit)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void header(std::string& out, std::string_view name, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += " gauge\n";
}

// Labels are written in vector order and must already be escaped; the value is plain decimal,
// without the thousands separators of `whole`.
void sample(std::string& out, std::string_view name, const std::vector<Label>& labels, uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i].first;
      out += "=\"";
      out += labels[i].second;  // already escaped
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void family(std::string& out, std::string_view name, std::string_view help, uint64_t value) {
  header(out, name, help);
  sample(out, name, {}, value);
}

// The labels id, level (when the row has one) and template, after `labels`.
void add_template_labels(std::vector<Label>& labels, const TemplateRow& row) {
  labels.emplace_back("id", label_value(row.id));
  // Only rows with a level get this label, so samples of one family can carry different label
  // sets.
  if (row.level) labels.emplace_back("level", std::string(level_name(*row.level)));
  labels.emplace_back("template", label_value(row.text, kTemplateChars));
}

void render_analysis(std::string& out, const AnalysisReport& a, uint64_t top) {
  family(out, "tessera_records", "Records parsed from the log.", a.run.records);
  family(out, "tessera_unparsed_lines", "Lines that no record claimed.", a.run.unparsed);
  family(out, "tessera_templates", "Distinct templates.", a.templates.size());
  if (!a.levels.empty()) {
    constexpr std::string_view kName = "tessera_level_records";
    header(out, kName, "Records per log level.");
    for (const LevelCount& level : a.levels) sample(out, kName, {{"level", label_value(level.name)}}, level.count);
  }
  // A `top` of 0 or an empty list gives no samples, and the family is left out.
  const uint64_t shown = std::min<uint64_t>(top, a.templates.size());
  if (shown > 0) {
    constexpr std::string_view kName = "tessera_template_records";
    header(out, kName, "Records of the most frequent templates.");
    std::vector<Label> labels;
    for (uint64_t i = 0; i < shown; ++i) {
      labels.clear();
      add_template_labels(labels, a.templates[i]);
      sample(out, kName, labels, a.templates[i].after);
    }
  }
}

void render_diff(std::string& out, const DiffReport& d, uint64_t top) {
  constexpr std::string_view kRecords = "tessera_diff_records";
  header(out, kRecords, "Records of each run.");
  // Literal label values need no escaping.
  sample(out, kRecords, {{"side", "before"}}, d.before.records);
  sample(out, kRecords, {{"side", "after"}}, d.after.records);

  constexpr std::string_view kTemplates = "tessera_diff_templates";
  header(out, kTemplates, "Templates by what changed between the runs.");
  sample(out, kTemplates, {{"change", "new"}}, d.added.size());
  sample(out, kTemplates, {{"change", "disappeared"}}, d.disappeared.size());
  sample(out, kTemplates, {{"change", "changed"}}, d.changed.size());
  sample(out, kTemplates, {{"change", "unchanged"}}, d.unchanged);

  // Counted with `fails`, so a gate's verdict overrides the level; the help text follows `gate`.
  family(out, "tessera_diff_new_alerts", d.gate ? "New templates that fail the check." : "New templates at WARN or above.",
         std::count_if(d.added.begin(), d.added.end(), fails));

  const std::pair<const char*, const std::vector<TemplateRow>*> lists[] = {
      {"new", &d.added}, {"changed", &d.changed}, {"disappeared", &d.disappeared}};
  constexpr std::string_view kRows = "tessera_diff_template_records";
  bool any = false;
  std::vector<Label> labels;
  for (const auto& [change, rows] : lists) {
    // Each list is capped by `top` on its own: with top 5, two new and ten changed rows, seven
    // rows are listed, each as a before and an after sample.
    const uint64_t shown = std::min<uint64_t>(top, rows->size());
    for (uint64_t i = 0; i < shown; ++i) {
      // The header is written before the first row only, so empty lists leave the family out.
      if (!any) header(out, kRows, "Records of the listed templates in each run.");
      any = true;
      const TemplateRow& row = (*rows)[i];
      labels.clear();
      labels.emplace_back("change", change);
      add_template_labels(labels, row);
      labels.emplace_back("side", "before");
      sample(out, kRows, labels, row.before);
      // "side" is the last label, so only its value changes between the two samples.
      labels.back().second = "after";
      sample(out, kRows, labels, row.after);
    }
  }
}

}  // namespace

std::string render_prometheus(const ReportData& data, uint64_t top) {
  std::string out;
  if (const auto* a = std::get_if<AnalysisReport>(&data)) {
    render_analysis(out, *a, top);
  } else {
    render_diff(out, std::get<DiffReport>(data), top);
  }
  return out;
}

}  // namespace tessera::report
