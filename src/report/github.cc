/*
 * Renders the job summary Markdown with one list limit applied to every list, and
 * render_github_summary renders again from scratch with smaller limits until the text fits
 * max_bytes. open_line and close_line frame each template row, with the caller writing the count
 * between them. append_list_heading and append_warnings add shared sections, and render_analysis
 * and render_diff assemble the page for each kind of result.
 */
#include "report/github.hpp"

#include <algorithm>

#include "report/text.hpp"

namespace tessera::report {
namespace {

constexpr size_t kNameChars = 80;
constexpr size_t kTextChars = 300;

// "- ", the bold level when the row has one; the caller writes the middle part.
void open_line(std::string& out, const TemplateRow& row) {
  out += "- ";
  if (row.level) {
    out += "**";
    out += level_name(*row.level);
    out += "** ";
  }
}

// File names keep their end, where the name of the file is.
constexpr size_t kPlaceChars = 120;

// Ends a row with the text capped at kTextChars, the place suffix and the newline; the last place
// is left out when it equals the first, so a row seen at one place reads "(first at a.log:3)".
void close_line(std::string& out, const TemplateRow& row) {
  out += ' ';
  append_code(out, row.text, kTextChars);
  // Where to look in the logs: the first record's file:line, and the last one's when it
  // is another.
  if (!row.first_at.empty()) {
    out += " (first at ";
    append_code(out, row.first_at, kPlaceChars, Keep::End);
    if (!row.last_at.empty() && row.last_at != row.first_at) {
      out += ", last at ";
      append_code(out, row.last_at, kPlaceChars, Keep::End);
    }
    out += ')';
  }
  out += '\n';
}

void append_warnings(std::string& out, const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  out += '\n';
  for (const std::string& warning : warnings) {
    out += "> warning: ";
    append_code(out, warning, kTextChars);
    out += '\n';
  }
}

// "\n### {title} ({shown} of {n})\n\n".
void append_list_heading(std::string& out, const char* title, uint64_t shown, uint64_t n) {
  out += "\n### ";
  out += title;
  out += " (";
  append_whole(out, shown);
  out += " of ";
  append_whole(out, n);
  out += ")\n\n";
}

void render_analysis(std::string& out, const AnalysisReport& a, uint64_t limit) {
  const uint64_t n = a.templates.size();
  out += "## tessera: ";
  append_code(out, a.run.name, kNameChars, Keep::End);
  out += "\n\n";
  append_whole(out, a.run.records);
  out += " records, ";
  append_whole(out, n);
  out += " templates, ";
  append_whole(out, a.run.unparsed);
  out += " unparsed lines.\n";
  if (!a.levels.empty()) {
    out += "\nLevels: ";
    // Walks a.levels from the back, so levels print in the reverse of their stored order.
    for (auto it = a.levels.rbegin(); it != a.levels.rend(); ++it) {
      if (it != a.levels.rbegin()) out += ", ";
      // Level names are the six upper-case words in practice; cleaning keeps any
      // other text on this one line.
      out += clean(it->name);
      out += ' ';
      append_whole(out, it->count);
    }
    out += '\n';
  }
  append_warnings(out, a.warnings);
  // shown is capped by the list length: with limit 10 the heading reads "(10 of 42)", and with
  // limit 50 a list of 7 reads "(7 of 7)".
  const uint64_t shown = std::min(limit, n);
  append_list_heading(out, "Most frequent templates", shown, n);
  for (uint64_t i = 0; i < shown; ++i) {
    const TemplateRow& row = a.templates[i];
    open_line(out, row);
    append_whole(out, row.after);
    out += " (";
    append_share(out, row.after, a.run.records);
    out += ')';
    close_line(out, row);
  }
}

// A collapsible list headed by the full row count, of which only the first limit rows are written;
// an empty list writes nothing. With changed false the rows are disappeared ones, shown as "before
// -> 0". Changed rows with a ratio show "x", the ratio with two decimals and before -> after, and
// those without a ratio show only the after count.
void render_details(std::string& out, const char* title, const std::vector<TemplateRow>& rows, uint64_t limit,
                    bool changed) {
  if (rows.empty()) return;
  out += "\n<details><summary>";
  out += title;
  out += " (";
  append_whole(out, rows.size());
  out += ")</summary>\n\n";
  const uint64_t shown = std::min<uint64_t>(limit, rows.size());
  for (uint64_t i = 0; i < shown; ++i) {
    const TemplateRow& row = rows[i];
    open_line(out, row);
    if (!changed) {
      append_whole(out, row.before);
      out += " -> 0";
    } else if (row.ratio) {
      out += 'x';
      append_fixed2(out, *row.ratio);
      out += " (";
      append_whole(out, row.before);
      out += " -> ";
      append_whole(out, row.after);
      out += ')';
    } else {
      append_whole(out, row.after);
    }
    close_line(out, row);
  }
  out += "\n</details>\n";
}

void render_diff(std::string& out, const DiffReport& d, uint64_t limit) {
  // Both the ordering and warn go through fails, so the failing and WARN+ figures follow any
  // per-row failing flag as well as the level.
  const std::vector<const TemplateRow*> added = warn_first(d.added);
  const uint64_t warn = std::count_if(d.added.begin(), d.added.end(), fails);
  out += "## tessera: ";
  append_code(out, mention_guard(d.before.name), kNameChars, Keep::End);
  out += " -> ";
  append_code(out, mention_guard(d.after.name), kNameChars, Keep::End);
  out += "\n\n";
  // With the gate on, the headline passes only when no new template fails and no gate failure was
  // recorded; otherwise it joins the failing count and each failure text with "; ".
  if (d.gate) {
    if (warn == 0 && d.failures.empty()) {
      out += "**Passed: no new template fails the check.**";
    } else {
      out += "**Failed: ";
      bool first = true;
      if (warn > 0) {
        out += failing_count_text(warn);
        first = false;
      }
      for (const std::string& f : d.failures) {
        if (!first) out += "; ";
        out += clean(f, 300, Keep::Start);
        first = false;
      }
      out += ".**";
    }
  } else if (warn == 0) {
    out += "**No new WARN+ templates.**";
  } else {
    out += "**" + warn_count_text(warn) + ".**";
  }
  out += d.gate ? "\n\n| new | failing" : "\n\n| new | WARN+";
  out += " | disappeared | changed | unchanged | records |\n|---:|---:|---:|---:|---:|---|\n| ";
  // Five counts, each followed by " | ", then the records column, matching the six columns of the
  // heading row.
  for (uint64_t v : {uint64_t{d.added.size()}, warn, uint64_t{d.disappeared.size()}, uint64_t{d.changed.size()},
                     d.unchanged}) {
    append_whole(out, v);
    out += " | ";
  }
  append_whole(out, d.before.records);
  out += " -> ";
  append_whole(out, d.after.records);
  out += " |\n";
  append_warnings(out, d.warnings);
  const uint64_t m = added.size();
  const uint64_t shown = std::min(limit, m);
  append_list_heading(out, "New templates", shown, m);
  for (uint64_t i = 0; i < shown; ++i) {
    open_line(out, *added[i]);
    append_whole(out, added[i]->after);
    close_line(out, *added[i]);
  }
  render_details(out, "Changed templates", d.changed, limit, true);
  render_details(out, "Disappeared templates", d.disappeared, limit, false);
}

}  // namespace

std::string render_github_summary(const ReportData& data, uint64_t top, uint64_t max_bytes) {
  uint64_t longest = 0;
  if (const auto* a = std::get_if<AnalysisReport>(&data)) {
    longest = a->templates.size();
  } else {
    const auto& d = std::get<DiffReport>(data);
    longest = std::max({d.added.size(), d.changed.size(), d.disappeared.size()});
  }
  // start is capped by the longest list, so every halving can change the output: with top 100 and
  // lists of 30, 12 and 5, renders use 30, 15, 7, 3, 1, then 0.
  const uint64_t start = std::min(top, longest);
  uint64_t limit = start;
  std::string out;
  for (;;) {
    out.clear();
    if (const auto* a = std::get_if<AnalysisReport>(&data)) {
      render_analysis(out, *a, limit);
    } else {
      render_diff(out, std::get<DiffReport>(data), limit);
    }
    // The note is part of the measured text, so its bytes count against max_bytes.
    if (limit < start) {
      out += "\n_Lists are shortened to ";
      out += std::to_string(limit);
      out += " templates to fit the size limit of a job summary._\n";
    }
    // Limit 0 ends the loop even when the text is still too long, so the loop always returns.
    if (limit == 0 || out.size() <= max_bytes) return out;
    limit /= 2;
  }
}

}  // namespace tessera::report
