// The field cutter against RE2, its reference: for every layout of the detection
// library (read from the Python package) and a table of hand-written patterns, on
// real-shaped lines of the layouts, the test logs, random lines near them and lines
// that must not match, the cutter gives what RE2 gives (match or not, every group),
// and parsed records (message, time, level) and assembled runs (records, lines,
// unparsed, multi-line records) are the same with and without it.
#include "io/field_cutter.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "../../bench/header_corpus.hpp"
#include "core/regex/regex.hpp"
#include "core/regex/syntax.hpp"
#include "core/utf8.hpp"
#include "io/format.hpp"
#include "io_fixtures.hpp"
#include "log_corpora.hpp"

#ifndef TESSERA_PYTHON_EXECUTABLE
#define TESSERA_PYTHON_EXECUTABLE "python3"
#endif

namespace tessera {
namespace {

using testing::compile_or_die;

struct Layout {
  std::string name, pattern;
  std::vector<std::optional<std::string>> ts_formats;
};

// The detection library's layouts, as the Python package defines them. The package
// is imported without its __init__ (which loads the engine module).
std::vector<Layout> library_layouts() {
  const std::string script =
      "import sys, types, json\n"
      "pkg = types.ModuleType('tessera'); pkg.__path__ = ['" TESSERA_SOURCE_DIR "/python/tessera']\n"
      "sys.modules['tessera'] = pkg\n"
      "from tessera.detect import LAYOUTS\n"
      "print(json.dumps([[l.name, l.pattern, list(l.ts_formats)] for l in LAYOUTS]))\n";
  const std::string path = std::filesystem::temp_directory_path() / ("tessera-layouts-" + std::to_string(getpid()) + ".py");
  std::ofstream(path) << script;
  FILE* p = popen((std::string(TESSERA_PYTHON_EXECUTABLE) + " " + path).c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (p) pclose(p);
  std::remove(path.c_str());
  std::vector<Layout> layouts;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(out).get(root)) return layouts;
  for (simdjson::dom::element e : root.get_array()) {
    simdjson::dom::array a = e.get_array();
    Layout l{std::string(a.at(0).get_string().value()), std::string(a.at(1).get_string().value()), {}};
    for (simdjson::dom::element ts : a.at(2).get_array()) {
      if (ts.is_null())
        l.ts_formats.emplace_back(std::nullopt);
      else
        l.ts_formats.emplace_back(std::string(ts.get_string().value()));
    }
    layouts.push_back(std::move(l));
  }
  return layouts;
}

// The test logs, the sample log, both benchmark generators and the header corpora.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v = sample_lines();
    for (auto& entry : std::filesystem::directory_iterator(TESSERA_SOURCE_DIR "/tests/logs")) {
      std::ifstream in(entry.path(), std::ios::binary);
      for (std::string line; std::getline(in, line);) v.push_back(line);
    }
    bench::Rng rng(11);
    for (size_t layout = 0; layout <= bench::header_layouts().size(); ++layout) {
      std::string text;
      for (uint64_t i = 0; i < 400; ++i) bench::append_header_line(rng, i, layout, text);
      size_t from = 0;
      for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        v.push_back(text.substr(from, nl - from));
    }
    return v;
  }();
  return lines;
}

// Random edits of a line: bytes deleted, inserted, replaced or repeated, with the
// characters that decide header fields, non-ASCII letters, digits and spaces, and
// bytes that are not UTF-8.
std::string mutate(std::string s, std::mt19937_64& rng) {
  static const char* const kPieces[] = {"0", "7", " ", "  ", "\t", "[", "]", ":", "-", "|", "a", "Z", "_", ".",
                                        ",", "\xC3\xA9", "\xD9\xA3", "\xE2\x80\x83", "\xE2\x84\xAA", "\xC5\xBF",
                                        "\xFF", "\xC3", "*", "#", "/", "=", "INFO", "error"};
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < edits; ++k) {
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    const std::string piece = kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
    switch (rng() % 5) {
      case 0: if (at < s.size()) s.erase(at, 1 + rng() % 3); break;
      case 1: s.insert(at, piece); break;
      case 2: if (at < s.size()) s.replace(at, 1, piece); break;
      case 3: if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 8)); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

// Compares the cutter with RE2 on `line`; counts the cutter's Unsure answers.
void expect_same_groups(const FieldCutter& cutter, const regex::Regex& re, const std::string& name,
                        std::string_view line, FieldCutter::Scratch& scratch, size_t& unsure) {
  const size_t n = static_cast<size_t>(re.group_count()) + 1;
  std::vector<std::string_view> want(n), got(n);
  const bool matched = re.search(line, 0, want);
  const FieldCutter::Cut cut = cutter.search(line, got, scratch);
  if (cut == FieldCutter::Cut::Unsure) {
    ++unsure;
    return;
  }
  ASSERT_EQ(cut == FieldCutter::Cut::Match, matched) << name << " on " << printable(line);
  if (!matched) {
    // RE2 retries a text that is not UTF-8 on its decoded form: NoMatch is only
    // given for UTF-8.
    ASSERT_TRUE(is_utf8(line)) << name << " on " << printable(line);
    return;
  }
  for (size_t g = 0; g < n; ++g) {
    ASSERT_EQ(got[g].data() == nullptr, want[g].data() == nullptr) << name << " group " << g << " on " << printable(line);
    if (want[g].data() != nullptr) {
      ASSERT_EQ(got[g].data() - line.data(), want[g].data() - line.data())
          << name << " group " << g << " on " << printable(line);
    }
    ASSERT_EQ(got[g].size(), want[g].size()) << name << " group " << g << " on " << printable(line);
  }
}

LogFormatSpec regex_spec(const std::string& pattern, const regex::Regex& re, std::optional<std::string> ts_format) {
  LogFormatSpec s;
  s.kind = FormatKind::Regex;
  s.pattern = pattern;
  for (auto [name, slot] : {std::pair{"message", &s.message_group}, {"time", &s.time_group}, {"level", &s.level_group}})
    if (re.group_index(name) >= 0) *slot = name;
  s.ts_format = std::move(ts_format);
  return s;
}

// Parses `line` with the cutter and with RE2 alone and compares the records.
void expect_same_record(const CompiledFormat& fast, const CompiledFormat& reference, ParseScratch& fs,
                        ParseScratch& rs, const std::string& name, std::string_view line) {
  ParsedRecord a, b;
  const bool pa = parse_record(fast, {line, line.size()}, fs, a);
  const bool pb = parse_record(reference, {line, line.size()}, rs, b);
  ASSERT_EQ(pa, pb) << name << " on " << printable(line);
  if (!pa) return;
  EXPECT_EQ(a.message, b.message) << name << " on " << printable(line);
  EXPECT_EQ(a.time, b.time) << name << " on " << printable(line);
  EXPECT_EQ(a.tz_aware, b.tz_aware) << name << " on " << printable(line);
  EXPECT_EQ(a.level, b.level) << name << " on " << printable(line);
}

// Runs one pattern over lines, their mutations and every time format: groups
// against RE2 and records with the cutter against records without it. Returns the
// cutter's Unsure answers on the unmutated lines that are ASCII.
size_t check_pattern(const std::string& name, const std::string& pattern,
                     const std::vector<std::optional<std::string>>& ts_formats, const std::vector<std::string>& lines,
                     std::mt19937_64& rng) {
  auto re = regex::Regex::compile(pattern, true);
  EXPECT_TRUE(re.ok()) << name;
  if (!re.ok()) return 0;
  auto syntax = regex::parse(pattern, true);
  auto cutter = FieldCutter::build(*syntax->root, syntax->groups);
  EXPECT_NE(cutter, nullptr) << name << ": the cutter does not read " << pattern;
  if (!cutter) return 0;
  FieldCutter::Scratch scratch;
  size_t plain_unsure = 0, unsure = 0;
  std::vector<std::string> near;
  for (const std::string& line : lines) {
    size_t before = unsure;
    expect_same_groups(*cutter, *re, name, line, scratch, unsure);
    bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (unsure > before && ascii) plain_unsure++;
    // Lines near the layout: mutations of those it matches.
    if (near.size() < 3000 && re->search(line, 0))
      for (int k = 0; k < 12; ++k) near.push_back(mutate(line, rng));
  }
  for (const std::string& line : near) expect_same_groups(*cutter, *re, name, line, scratch, unsure);
  for (const auto& ts : ts_formats) {
    CompiledFormat fast = compile_or_die(regex_spec(pattern, *re, ts));
    CompiledFormat reference = compile_or_die(regex_spec(pattern, *re, ts));
    drop_field_cutter(reference);
    EXPECT_TRUE(has_field_cutter(fast));
    EXPECT_FALSE(has_field_cutter(reference));
    ParseScratch fs, rs;
    for (const std::vector<std::string>* set : {&lines, static_cast<const std::vector<std::string>*>(&near)})
      for (const std::string& line : *set) expect_same_record(fast, reference, fs, rs, name, line);
  }
  return plain_unsure;
}

TEST(FieldCutter, ReadsEveryLibraryLayoutAsRe2Does) {
  const std::vector<Layout> layouts = library_layouts();
  ASSERT_GE(layouts.size(), 20u) << "the layout library could not be read from the Python package";
  std::mt19937_64 rng(35);
  for (const Layout& layout : layouts) {
    const size_t unsure = check_pattern(layout.name, layout.pattern, layout.ts_formats, corpus(), rng);
    // The cutter decides ASCII lines itself: otherwise the fast path is silently off.
    EXPECT_EQ(unsure, 0u) << layout.name;
  }
}

TEST(FieldCutter, ReadsHandWrittenPatternsAsRe2Does) {
  struct Case {
    std::string pattern;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      // Backtracking greedy and lazy runs, alternatives in priority order.
      {"^(?P<a>.*) - (?P<message>.*)$", {"x - y - z", "no dash", " - ", "a -b - c"}},
      {"(?P<a>a|ab)(?P<b>c|bcd)(?P<c>d*)", {"abcd", "xxabcdd", "acd", "ab"}},
      {"^(?P<k>\\w+?)(?P<v>\\d*)=(?P<message>.+)", {"abc123=x", "a=", "=x", "ab1=2=3", "\xC3\xA9t\xC3\xA9=1"}},
      {"^(?P<time>\\S+ \\S+) +(?:(?P<level>[A-Z]+) +)?(?P<message>.*)", {"2024-01-01 10:00:00  INFO  go", "a b c", "a b"}},
      // Unanchored: the leftmost start wins.
      {"(?P<level>ERROR|WARN)\\S*: (?P<message>.*)", {"x WARNING: y ERROR: z", "ERROR:", "..WARN: a"}},
      {"\\b(?P<n>\\d{2,4})\\b", {"a 12345 678 9", "x12 34", "1"}},
      // Counted repetitions, optional groups, a message that does not run to the end.
      {"^(?P<d>\\d{1,3}(?:\\.\\d{1,3}){3})(?::(?P<port>\\d+))? (?P<message>\\S+)", {"10.0.0.1:80 GET /", "1.2.3 x", "1.2.3.4 "}},
      {"^\\[(?P<t>[^\\]]*)\\](?: \\[(?P<level>\\w+)\\])? (?P<message>.*)$", {"[a] [INFO] m", "[a] m", "[\xC3\xA9] [x] \xE2\x82\xAC", "[a]"}},
      // Case folding, Unicode classes, the dot with (?s), end anchors inside groups.
      {"^(?i)(?P<level>warn|error)(?-i): (?P<message>.*)", {"WaRn: x", "warn: y", "WARN x"}},
      {"^(?P<n>\\d+)\\s(?P<message>.*)", {"12 x", "\xD9\xA3 x", "1\xE2\x80\x83x", "1\tx"}},
      {"^(?s)(?P<message>.+)$", {"x", "", "a\xC3\xA9"}},
      {"^(?P<message>(?:\\S+ +)?-+)$", {"ab --", "--", "a b --"}},
      {"^(?P<a>[^:]*?)\\s*: (?P<message>.*)", {"tag  : m", ": m", "a:b : c"}},
      {"^(?P<a>[a-z]+?)(?P<b>\\d*)$", {"abc", "abc12", "ab1c", "a"}},
      {"(?m)^(?P<a>x+)$", {"xx", "xy", ""}},
      // Fixed stretches (literals, single characters and counted runs read as one
      // step): bytes beyond ASCII in their classes and folded letters, a stretch
      // inside a loop, one after a choice point whose groups must be restored, and
      // one that fails part-way so the next alternative runs.
      {"^(?P<d>\\d{2})-(?P<m>\\w{3})-(?P<y>\\d{4}) (?P<message>.*)",
       {"01-Dec-2026 x", "01-D\xC3\xA9c-2026 x", "\xD9\xA3\xD9\xA3-Dec-2026 x", "01-Dec-202 x", "01-Dec-20261 x"}},
      {"^(?i:(?P<level>err|warn))[: ]\\[\\d{3}\\] (?P<message>.*)",
       {"ERR:[123] m", "Warn [007] m", "\xE2\x84\xAAerr:[1] m", "wa\xC5\xBFn [123] m", "err:[12] m"}},
      {"^(?P<t>(?:\\d{2}:)+)\\d{2} \xC3\xA9t\xC3\xA9 (?P<message>.*)",
       {"10:11:12 \xC3\xA9t\xC3\xA9 x", "10:11 \xC3\xA9t\xC3\xA9 x", "10:1:12 \xC3\xA9t\xC3\xA9 x", "10 \xC3\xA9t\xC3\xA9 x"}},
      {"^(?i:ok):\\d{2} (?P<message>.*)", {"ok:12 x", "OK:12 x", "O\xE2\x84\xAA:12 x", "ok:1 x"}},
      {"^(?:(?P<a>\\w+) )?(?P<b>\\d{2}:\\d{2}) (?P<message>.*)", {"x 10:11 m", "10:11 m", "x 10:1 m", "x y 10:11 m"}},
      {"^(?P<a>\\d{2}/\\d{2})(?P<message>.*)|^(?P<b>\\d{2}-\\d{2})", {"01/02 x", "01-02 x", "01/0x", "0102"}},
      // Stretches of digits and single bytes, read a word at a time: bytes next to
      // the digits ('/', ':'), bytes sharing a digit's low or high nibble, a last
      // word overlapping the one before, and a short stretch near the text's end.
      {"^(?P<time>\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}) (?P<message>.*)",
       {"2026/12/01 10:11:12 m", "2026/12/01 10:11:1: m", "2026/12/01 10:11:1/ m", "2026/12/0# 10:11:12 m",
        "2026/12/01 1\xB3:11:12 m", "2026/12/01 10:11:12", "2026/12/01 10:11:12m", "2026-12-01 10:11:12 m",
        "2026/12/01 10:1?:12 m", "2026/12/01 \xD9\xA3\xD9\xA3:11:12 m"}},
      {"(?P<a>\\d{2}:\\d{2})$", {"at 10:11", "10:1", "x10:11", "1:11 10:1:", "10;11", "10:11", "0:111:11"}},
      // Chains of alternatives entered at the first one the next byte can begin:
      // shared first bytes, folded letters, an alternative that reads nothing, a
      // chain at the text's end and one tried at every start.
      {"^(?P<level>(?i:TRACE|DEBUG|INFO|NOTICE|WARNING|WARN|ERROR|ERR|FATAL)) (?P<message>.*)",
       {"WARN x", "warning x", "ERR x", "ERRORS x", "x", "", "N x", "Fatal", "info ", "\xC4\xB0NFO x"}},
      {"^(?P<a>ab|ac|b|c?)(?P<b>[a-z])", {"ab", "ax", "zz", "c", "", "acb", "b"}},
      {"(?P<w>foo|bar|baz|qux)(?P<n>\\d)", {"xbaz1", "bar", "qux9 foo1", "ba", "fo1o2foo3"}},
      // A greedy run that gives nothing back after ASCII characters, but must after
      // characters beyond ASCII that what follows can begin with.
      {"^(?P<a>[a-z\xC3\xA9]+)(?P<b>\xC3\xA9x)", {"ab\xC3\xA9\xC3\xA9x", "ab\xC3\xA9x", "abx", "\xC3\xA9x"}},
      {"^\\s*(?P<n>\\d+)\\s+(?P<message>.*)", {" 12 x", "\xE2\x80\x83 12 x", "12\xE2\x80\x83x", "12 "}},
  };
  std::mt19937_64 rng(7);
  for (const Case& c : cases) {
    std::vector<std::string> lines = c.lines;
    for (const std::string& l : corpus())
      if (lines.size() < 3000) lines.push_back(l);
    check_pattern(c.pattern, c.pattern, {std::nullopt}, lines, rng);
  }
}

TEST(FieldCutter, RefusesWhatItCannotReadExactly) {
  for (const char* pattern : {"^(?:a*)*b", "(?:\\b)+x", "^\\p{Greek}+ (?P<message>.*)", "(?i)\\p{Lu}x"}) {
    auto syntax = regex::parse(pattern, true);
    ASSERT_TRUE(syntax.ok()) << pattern;
    EXPECT_EQ(FieldCutter::build(*syntax->root, syntax->groups), nullptr) << pattern;
  }
}

TEST(FieldCutter, AssembledRunsAreTheSameWithAndWithoutIt) {
  // Multi-line records (stack traces after headers), continuation lines before the
  // first header, blank lines and lines near the header that it may not fit.
  std::mt19937_64 mrng(3);
  size_t index = 0;
  for (const bench::HeaderLayout& layout : bench::header_layouts()) {
    std::string text = "\tat orphan.Continuation(A.java:1)\nno header here\n\n";
    bench::Rng rng(5);
    for (uint64_t i = 0; i < 600; ++i) {
      std::string line;
      bench::append_header_line(rng, i, index, line);
      text += i % 7 == 3 ? mutate(line.substr(0, line.size() - 1), mrng) + "\n" : line;
      if (i % 10 == 4) text += "java.lang.IllegalStateException: boom\n\tat a.B.c(B.java:10)\n\n\tat a.B.d(B.java:12)\n";
    }
    ++index;
    for (bool multiline : {false, true}) {
      LogFormatSpec s = bench::layout_format(layout);
      s.multiline = multiline;
      CompiledFormat fast = compile_or_die(s), reference = compile_or_die(s);
      drop_field_cutter(reference);
      testing::KeepSink a, b;
      RecordAssembler fa(fast), ra(reference);
      size_t from = 0;
      for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
        fa.push(std::string_view(text).substr(from, nl - from), a);
        ra.push(std::string_view(text).substr(from, nl - from), b);
      }
      fa.finish(a);
      ra.finish(b);
      EXPECT_GT(a.kept.size(), 100u) << layout.name;
      EXPECT_TRUE(a.kept == b.kept) << layout.name << (multiline ? " multi-line" : "");
      EXPECT_EQ(fa.counters().lines, ra.counters().lines) << layout.name;
      EXPECT_EQ(fa.counters().unparsed, ra.counters().unparsed) << layout.name;
    }
  }
}

}  // namespace
}  // namespace tessera
