/*
 * Writes the JUnit XML for a diff by string concatenation. render_junit lists every failing new
 * template, and passing ones up to top, then emits the suite properties, one test case per gate
 * failure, and the template cases via testcase. Texts reach the XML by two routes: xclean for
 * texts that are shortened and cleaned, and xml_chars for texts used as given. append_escaped then
 * handles the markup characters. The suite counts are computed before any case is written and must
 * agree with the cases emitted below.
 */
#include "report/junit.hpp"

#include "report/text.hpp"

namespace tessera::report {
namespace {

// File names keep their end, where the name of the file is.
constexpr size_t kPlaceChars = 120;

// U+FFFE and U+FFFF are not XML characters; they are spelt out instead.
void append_noncharacter_safe(std::string& out, std::string_view text) {
  // Copies each character's original bytes unless it is one of the two noncharacters, so clean's
  // output passes through byte for byte.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t c = next_char(text, pos);
    if (c == 0xFFFE) {
      out += "U+FFFE";
    } else if (c == 0xFFFF) {
      out += "U+FFFF";
    } else {
      out.append(text, at, pos - at);
    }
  }
}

std::string xclean(std::string_view text, size_t limit, Keep keep = Keep::Start) {
  std::string out;
  append_noncharacter_safe(out, clean(text, limit, keep));
  return out;
}

// A text used as given: only the characters that no XML 1.0 document may hold are
// replaced (C0 controls other than TAB, LF and CR; U+FFFE; U+FFFF; invalid UTF-8 as
// U+FFFD). Everything else, line breaks included, stays as it is.
std::string xml_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_char(text, pos);
    // A control below 0x20 becomes a backslash, "x" and two lowercase hex digits, so 0x07 gives
    // \x07; since c < 0x20, c >> 4 is always 0 or 1.
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xFFFE) {
      out += "U+FFFE";
    } else if (c == 0xFFFF) {
      out += "U+FFFF";
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

// The first `n` characters of a text.
std::string_view prefix_chars(std::string_view text, size_t n) {
  // Steps by whole characters with next_char, so the cut never splits a multi-byte sequence; a
  // text shorter than n is returned whole.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) next_char(text, pos);
  return text.substr(0, pos);
}

void append_escaped(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Quotes need escaping only inside attribute values, which are double-quoted here; in
      // element text they fall through unchanged.
      case '"':
        if (attribute) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

void attr(std::string& out, std::string_view text) { append_escaped(out, text, true); }

void property(std::string& out, std::string_view name, std::string_view value) {
  out += "      <property name=\"";
  attr(out, name);
  out += "\" value=\"";
  attr(out, value);
  out += "\" />\n";
}

void testcase(std::string& out, const TemplateRow& row, bool failing, uint64_t run_records) {
  std::string level = row.level ? std::string(level_name(*row.level)) : "none";
  out += "    <testcase classname=\"";
  attr(out, "tessera.new." + level);
  out += "\" name=\"";
  // The name is the cleaned text plus the first 8 characters of the id, such as "disk full
  // [3fa2c9d1]", so rows with similar texts can be told apart.
  attr(out, xclean(row.text, 200) + " [" + xml_chars(prefix_chars(row.id, 8)) + "]");
  out += "\" time=\"0\"";
  if (!failing) {
    out += " />\n";
    return;
  }
  out += ">\n      <failure message=\"";
  std::string message =
      (row.level ? "new " + level + " template, " : std::string("new template, ")) + whole(row.after) + " records";
  // The first record's file:line, so that the failure says where to look.
  if (!row.first_at.empty()) message += ", first at " + xclean(row.first_at, kPlaceChars, Keep::End);
  attr(out, message);
  out += "\" type=\"";
  attr(out, level);
  out += "\">";
  // The body is element text, escaped with attribute false, so its line breaks and quotes are kept
  // as they are.
  std::string body = "template: " + xclean(row.text, 500) + "\nrecords: " + whole(row.after) + " (";
  append_share(body, row.after, run_records);
  body += " of the run)\nfirst seen: " + xml_chars(row.first) + "\nlast seen: " + xml_chars(row.last);
  if (!row.first_at.empty()) {
    body += "\nfirst record: " + xclean(row.first_at, kPlaceChars, Keep::End);
    if (!row.last_at.empty()) body += "\nlast record: " + xclean(row.last_at, kPlaceChars, Keep::End);
  }
  append_escaped(out, body, false);
  out += "</failure>\n    </testcase>\n";
}

}  // namespace

std::string render_junit(const DiffReport& d, uint64_t top) {
  // Every failing row is listed; top caps only the passing ones, and passing rows beyond it are
  // not written at all.
  std::vector<const TemplateRow*> failing, passing;
  for (const TemplateRow& row : d.added) {
    if (fails(row)) {
      failing.push_back(&row);
    } else if (passing.size() < top) {
      passing.push_back(&row);
    }
  }
  const size_t listed = failing.size() + passing.size() + d.failures.size();
  std::string out;
  out.reserve(512 + 400 * listed);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
  // tests counts every case written; with nothing listed it is 1, for the placeholder case added
  // at the end.
  out += "  <testsuite name=\"tessera\" tests=\"" + std::to_string(listed == 0 ? 1 : listed) + "\" failures=\"" +
         std::to_string(failing.size() + d.failures.size()) + "\" errors=\"0\" skipped=\"0\" time=\"0\">\n";
  out += "    <properties>\n";
  property(out, "before", xclean(d.before.name, 200, Keep::End));
  property(out, "after", xclean(d.after.name, 200, Keep::End));
  property(out, "new_templates", std::to_string(d.added.size()));
  property(out, "disappeared_templates", std::to_string(d.disappeared.size()));
  property(out, "changed_templates", std::to_string(d.changed.size()));
  property(out, "unchanged_templates", std::to_string(d.unchanged));
  out += "    </properties>\n";
  for (const std::string& f : d.failures) {
    out += "    <testcase classname=\"tessera.gate\" name=\"";
    attr(out, xclean(f, 200));
    out += "\" time=\"0\">\n      <failure message=\"";
    attr(out, xclean(f, 500));
    out += "\" type=\"gate\"></failure>\n    </testcase>\n";
  }
  for (const TemplateRow* row : failing) testcase(out, *row, true, d.after.records);
  for (const TemplateRow* row : passing) testcase(out, *row, false, d.after.records);
  if (listed == 0) out += "    <testcase classname=\"tessera.new\" name=\"no new templates\" time=\"0\" />\n";
  out += "  </testsuite>\n</testsuites>\n";
  return out;
}

}  // namespace tessera::report
