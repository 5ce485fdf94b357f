// The readable-rule scanner against the readable patterns run as one leftmost-first
// expression by the regex engine, and through the masker as a rule list's suffix.
#include <gtest/gtest.h>

#include <time.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/masker.hpp"
#include "core/readable_masks.hpp"
#include "core/regex/multi.hpp"
#include "log_corpora.hpp"
#include "simd_levels.hpp"

namespace tessera {
namespace {

class ReadableScanner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<regex::PatternSpec> patterns;
    for (const MaskRule& r : rules_) patterns.push_back({r.pattern, !r.ascii});
    auto re = regex::MultiRegex::compile(patterns);
    ASSERT_TRUE(re.ok()) << re.error().text();
    re_.emplace(std::move(*re));
  }

  using Spans = std::vector<std::tuple<size_t, size_t, uint32_t>>;  // input start, end, rule

  // The definition: leftmost-first, non-overlapping, the segment's ends as edges.
  std::string reference(std::string_view segment, Spans* spans) const {
    std::string out;
    size_t pos = 0;
    regex::MultiRegex::Match m;
    while (pos < segment.size() && re_->find(segment, pos, &m)) {
      out.append(segment.substr(pos, m.start - pos));
      out += rules_[m.index].token;
      spans->emplace_back(m.start, m.end, static_cast<uint32_t>(m.index));
      pos = m.end;
    }
    out.append(segment.substr(pos));
    return out;
  }

  // The scanner gives the reference's text, appending to a buffer that is not empty,
  // and the reference's replacements, with output spans that hold their tokens, on
  // every path that builds its windows.
  void check(std::string_view segment) {
    for (SimdLevel level : simd_levels()) {
      const SimdCap cap(level);
      check_one(segment);
      if (HasFatalFailure()) return;
    }
  }

  void check_one(std::string_view segment) {
    Spans want_spans;
    const std::string want = reference(segment, &want_spans);
    std::string out = "<>";
    ReadableRuleScanner::mask(segment, out);
    ASSERT_EQ(out, "<>" + want) << "on \"" << printable(segment) << '"';
    std::string spanned = "<>";
    std::vector<MaskSpan> spans;
    ReadableRuleScanner::mask(segment, spanned, spans, 3, 100);
    ASSERT_EQ(spanned, out);
    Spans got;
    for (const MaskSpan& s : spans) {
      got.emplace_back(s.in_start - 100, s.in_end - 100, s.rule - 3);
      ASSERT_EQ(spanned.substr(s.out_start, s.out_end - s.out_start), ReadableRuleScanner::token(s.rule - 3));
    }
    ASSERT_EQ(got, want_spans) << "on \"" << printable(segment) << '"';
    // The padded form, into a buffer reused from text to text: the bytes of a longer
    // text before stay behind the new one and must not be taken for it.
    const size_t size = ReadableRuleScanner::mask_padded(segment, reused_, 64);
    ASSERT_GE(reused_.size(), size + 64);
    ASSERT_EQ(reused_.substr(0, size), want) << "on \"" << printable(segment) << '"';
    // The padded form with the replacements, which start from a stale list: the text
    // alone from the buffer's start, so rule and spans are the segment's own.
    const size_t spanned_size = ReadableRuleScanner::mask_padded(segment, reused_, 64, spans);
    ASSERT_GE(reused_.size(), spanned_size + 64);
    ASSERT_EQ(reused_.substr(0, spanned_size), want) << "on \"" << printable(segment) << '"';
    got.clear();
    for (const MaskSpan& s : spans) {
      got.emplace_back(s.in_start, s.in_end, s.rule);
      ASSERT_EQ(reused_.substr(s.out_start, s.out_end - s.out_start), ReadableRuleScanner::token(s.rule));
    }
    ASSERT_EQ(got, want_spans) << "on \"" << printable(segment) << '"';
  }

  const std::vector<MaskRule> rules_ = readable_rules();
  std::string reused_ = std::string(300, '#');
  std::optional<regex::MultiRegex> re_;
};

// What each rule takes whole, and the near misses that fall to another rule or none.
TEST_F(ReadableScanner, KeepsVariablesWhole) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fetch http://web1.example.com:8080/a/b?x=1&y=2 done", "fetch <URL> done"},
      {"from 10.0.0.1:8080 and [2001:db8::1]:443 and [::1]", "from <IP> and <IP> and <IP>"},
      {"up web12.corp.local:9000 node12:80 localhost:5432", "up <HOSTPORT> <HOSTPORT> <HOSTPORT>"},
      {"keysExamined:12 vCores:4 node12:123456", "keysExamined:<NUM> vCores:<NUM> node12:<NUM>"},
      {"at 2015-10-18 18:01:47,123 or 2015-10-18 alone", "at <TS> or <DATE> alone"},
      {"[10/Oct/2020:13:55:36 +0000] 12 Mar 2019 13:55:36.123 *", "[<TS>] <TS> *"},
      {"Date: Mon, 14 Dec 2026 13:49:20 GMT; at 14 Dec 2026 13:49:20 +0000x", "Date: <TS>; at <TS> +0000x"},
      {"Dec 14 13:49:20 host, at Mon Dec  4 13:49:20 2026, Mon Dec 14 13:49:20.5 UTC 2026.",
       "<TS> host, at <TS>, <TS>."},
      {"Dec 14 13:49:20 INFO 20261 Sun Dec 1 1:2:3 Fri, 1 Dec 2026 Decemb 14 13:49:20",
       "<TS> INFO <NUM> Sun Dec <NUM> <NUM>:<NUM>:<NUM> Fri, <NUM> Dec <NUM> Decemb <NUM> <TIME>"},
      {"lifetime 00:01:23 and 1:02:03.5x", "lifetime <TIME> and <TIME>.5x"},
      {"took 12ms, 1.5s, 3m20s, 1h2m3s and 5min", "took <DUR>, <DUR>, <DUR>, <DUR> and 5min"},
      {"volume /home, file /var/log/x.log, on/off, HTTP/1.1, 1/2/3", "volume <PATH>, file <PATH>, on/off, HTTP/<NUM>, <NUM>/<NUM>/<NUM>"},
      {"mac 00:1a:2b:3c:4d:5e id deadbeef01 e1000e 0x1F", "mac <MAC> id deadbeef01 e1000e <HEX>"},
      {"uuid x123e4567-e89b-12d3-a456-426614174000 n=12.5", "uuid x<UUID> n=<NUM>"},
      // No host in the longer label, "localhost" at its end.
      {"at a-localhost:80 x.y-localhost:80 a-b.localhost", "at a-<HOSTPORT> <HOSTPORT> a-b.localhost"},
  };
  for (const auto& [text, want] : cases) {
    std::string out;
    ReadableRuleScanner::mask(text, out);
    EXPECT_EQ(out, want) << text;
    check(text);
  }
}

// Random texts made of the bytes the rules look at and of pieces of their matches, so
// that every rule starts, ends and nearly matches next to every other, and across the
// edges of the scanner's 64-byte windows (runs of host bytes longer than a window
// included).
TEST_F(ReadableScanner, AgreesWithTheRegexEngineOnRandomTexts) {
  static const std::string kBytes = "0123456789abcdefABCDEFxXgzhmnsuMTl_-/.:+,[] Z\t\x80\xff";
  static const std::vector<std::string> kPieces = {
      "123e4567-e89b-12d3-a456-426614174000", "2024-01-02 03:04:05", "2024-01-02T03:04:05.123Z", "+01:00",
      "10.0.0.1", ":8080", "0x1F", "/var/log", "/a", "12.5", "9999", "http://", "https://a.b/c", "web1.corp",
      "localhost", "10/Oct/2020:13:55:36", " +0000", "12 Mar 2019 13:55:36", "2015-10-18", "12:34:56",
      "00:1a:2b:3c:4d:5e", "[::1]", "[2001:db8::", "12ms", "3m20s", "1h", "1.5s", "deadbeef", "/1/2", "on/off",
      "node-a.b-c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e",
      "Dec 14 13:49:20", "Mon ", "Sun, ", "Jul  4", " UTC", " GMT", " 2026", "CEST", "Feb"};
  std::mt19937_64 rng(23);
  for (int i = 0; i < 20000; ++i) {
    const size_t len = i % 4 == 0 ? rng() % 300 : rng() % 80;
    std::string text;
    while (text.size() < len) {
      const uint64_t r = rng();
      text += r % 4 == 0 ? kPieces[(r >> 8) % kPieces.size()] : std::string(1, kBytes[(r >> 8) % kBytes.size()]);
    }
    check(text);
    if (HasFatalFailure()) return;
  }
}

// Long runs of the bytes a URL's scheme, a host's labels or a path's segments are
// read over, with no such match in them: read again from each later word or slash of
// the run, a line of a quarter mebibyte took about a minute. Each run, ended by a
// host and port, masks as its units do one by one (as the regex engine agrees on a
// shorter run), on every path in this thread's CPU time far below that; the bound
// is also far above what reading it once costs under the sanitizers.
TEST_F(ReadableScanner, ReadsLongRunsOfHostAndPathBytesOnce) {
  const std::vector<std::pair<std::string_view, std::string_view>> runs = {
      {"a.b.", "a.b."}, {"a-", "a-"}, {"a-1.", "a-<NUM>."}, {"a+b.c-d", "a+b.c-d"}, {"/1.", "/<NUM>."}, {"/./", "/./"}};
  for (auto [unit, masked] : runs) {
    std::string text, want;
    for (size_t units = 1; text.size() < (256 << 10); ++units) {
      text += unit;
      want += masked;
      if (units == 1000) check(text + " localhost:80");
      if (HasFatalFailure()) return;
    }
    text += " localhost:80";
    want += " <HOSTPORT>";
    timespec from, to;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
    for (SimdLevel level : simd_levels()) {
      const SimdCap cap(level);
      std::string out;
      ReadableRuleScanner::mask(text, out);
      ASSERT_TRUE(out == want) << unit << " on " << simd_level_name(level);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
    EXPECT_LT(double(to.tv_sec - from.tv_sec) + 1e-9 * double(to.tv_nsec - from.tv_nsec), 5.0) << unit;
  }
}

// Each date-time form starting at every place around the edge of the first 64-byte
// window, after words and spaces (the window is cut after its last space) and after a
// run of word bytes that fills the window: one <TS>, whatever the place.
TEST_F(ReadableScanner, KeepsDateTimesWholeAcrossWindowEdges) {
  const std::vector<std::string> forms = {"Dec 14 13:49:20", "Mon Dec  4 13:49:20.5 UTC 2026",
                                          "Tue, 14 Dec 2026 13:49:20 +0000", "14/Dec/2026:13:49:20 +0000"};
  for (const std::string& form : forms) {
    for (size_t at = 44; at <= 72; ++at) {
      for (const std::string& filler : {std::string("ab "), std::string("a")}) {
        std::string before;
        while (before.size() < at) before += filler;
        before.resize(at);
        if (before.back() != ' ') before.back() = ' ';
        const std::string text = before + form + " end";
        std::string out;
        ReadableRuleScanner::mask(text, out);
        EXPECT_EQ(out, before + "<TS> end") << text;
        check(text);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(ReadableScanner, AgreesWithTheRegexEngineOnLogLines) {
  const std::vector<std::string> lines = sample_lines();
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    check(line);
    if (HasFatalFailure()) return;
  }
}

// A list ending with the readable rules has them as its second layer: a rule before
// them wins where it matches and they see only the gaps; the token check guards the
// rules before them; the spans name the rules by their place in the whole list.
TEST(ReadableSuffix, IsTheMaskersSecondLayer) {
  std::vector<MaskRule> rules = {{"user", R"(user=\w+)", "user=<U>", true, {}}};
  const std::vector<MaskRule> readable = readable_rules();
  rules.insert(rules.end(), readable.begin(), readable.end());
  auto masker = Masker::compile(rules);
  ASSERT_TRUE(masker.ok()) << masker.error().text();
  std::string out;
  const std::string text = "user=bob at node1:80 got http://a/b in 12ms";
  masker->mask(text, out);
  EXPECT_EQ(out, "user=<U> at <HOSTPORT> got <URL> in <DUR>");
  std::vector<MaskSpan> spans;
  std::string spanned;
  masker->mask_with_spans(text, spanned, spans);
  EXPECT_EQ(spanned, out);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(masker->name(spans[2].rule), "url");
  EXPECT_EQ(text.substr(spans[3].in_start, spans[3].in_end - spans[3].in_start), "12ms");

  rules[0].token = "<AT:10.0.0.1:80>";
  auto refused = Masker::compile(rules);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("the token would be changed"), std::string::npos);

  // One rule short of the suffix: every rule is searched by the regex engine, with the
  // same result on a text without the missing rule's matches.
  rules[0].token = "user=<U>";
  rules.pop_back();
  auto plain = Masker::compile(rules);
  ASSERT_TRUE(plain.ok());
  std::string plain_out;
  plain->mask(text, plain_out);
  EXPECT_EQ(plain_out, out);
}

}  // namespace
}  // namespace tessera
