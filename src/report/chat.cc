/*
 * Builds the chat message in two phases. The header is always written: the run name, or the before
 * -> after names, then the counts and any gate failures. Template rows are then added one at a
 * time while the running character count plus the reserve stays within max_chars. For an analysis,
 * rows follow the stored template order; for a diff, they are the new templates with failing ones
 * first, via warn_first. The first row that does not fit ends the list, and every row left out is
 * counted in the closing line.
 */
#include "report/chat.hpp"

#include <algorithm>

#include "report/text.hpp"

namespace tessera::report {
namespace {

constexpr size_t kNameChars = 60;
constexpr size_t kTextChars = 200;
// File names keep their end, where the name of the file is.
constexpr size_t kPlaceChars = 120;
// Room kept for the closing "... and N more" line.
constexpr uint64_t kReserve = 31;

void append_name(std::string& out, std::string_view name) {
  append_code(out, mention_guard(name), kNameChars, Keep::End);
}

}  // namespace

std::string render_chat_message(const ReportData& data, uint64_t top, uint64_t max_chars) {
  std::string out = "tessera: ";
  std::vector<const TemplateRow*> rows;
  if (const auto* a = std::get_if<AnalysisReport>(&data)) {
    append_name(out, a->run.name);
    out += '\n';
    append_whole(out, a->run.records);
    out += " records, ";
    append_whole(out, a->templates.size());
    out += " templates, ";
    append_whole(out, a->run.unparsed);
    out += " unparsed lines.\nMost frequent templates:";
    for (const TemplateRow& row : a->templates) rows.push_back(&row);
  } else {
    const auto& d = std::get<DiffReport>(data);
    append_name(out, d.before.name);
    out += " -> ";
    append_name(out, d.after.name);
    out += '\n';
    const uint64_t failing = std::count_if(d.added.begin(), d.added.end(), fails);
    if (d.gate) {
      append_whole(out, failing);
      out += " failing";
    } else {
      out += warn_count_text(failing);
    }
    out += " of ";
    append_whole(out, d.added.size());
    out += " new, ";
    append_whole(out, d.disappeared.size());
    out += " disappeared, ";
    append_whole(out, d.changed.size());
    out += " changed.";
    for (const std::string& f : d.failures) {
      out += "\nFailed: ";
      append_guarded_code(out, f, kTextChars);
    }
    if (!d.added.empty()) out += "\nNew templates:";
    rows = warn_first(d.added);
  }

  // chars counts characters, not bytes, and each accepted line adds its length plus one for its
  // newline: with max_chars 500 and a 100-character header, an 80-character line fits (100 + 80 +
  // 31 = 211) and chars becomes 181.
  uint64_t chars = char_count(out);
  uint64_t added = 0;
  std::string line;
  for (const TemplateRow* row : rows) {
    // top caps the rows whatever the budget; with top 0 no row is written and every row is counted
    // in the closing line.
    if (added == top) break;
    line = "- ";
    if (row->level) {
      line += level_name(*row->level);
      line += ' ';
    }
    append_whole(line, row->after);
    line += " x ";
    append_guarded_code(line, row->text, kTextChars);
    // The first record's file:line, where a reader starts looking; it counts against
    // the budget like the rest of the line.
    if (!row->first_at.empty()) {
      line += " at ";
      append_code(line, mention_guard(row->first_at), kPlaceChars, Keep::End);
    }
    const uint64_t c = char_count(line);
    if (chars + c + kReserve > max_chars) break;
    out += '\n';
    out += line;
    chars += c + 1;
    ++added;
  }
  if (added < rows.size()) {
    out += "\n... and ";
    append_whole(out, rows.size() - added);
    out += " more";
  }
  out += '\n';
  return out;
}

}  // namespace tessera::report
