// State files: both encodings round-trip a miner's snapshot exactly, the JSON writer
// produces the documented bytes, both readers refuse damaged or oversized files with
// their own messages, and the file layer's limits, gzip handling, atomic save and
// compatibility checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/miner/snapshot.hpp"
#include "io/state/codec.hpp"
#include "io/state/state_file.hpp"

namespace tessera {
namespace {

namespace fs = std::filesystem;

// Builds one template for the samples below, with the given tokens, count and first/last times.
// The defaults kNoFirst and kNoLast appear in the JSON as 9223372036854775807 and
// -9223372036854775808, as in the second template of ExactBytes.
SnapshotTemplate tmpl(std::vector<std::string> toks, uint64_t count = 1, int64_t first = kNoFirst,
                      int64_t last = kNoLast) {
  SnapshotTemplate t;
  t.tokens = TokenSeq::of(toks);
  t.count = count;
  t.first = first;
  t.last = last;
  // Fixed levels shared by every template. UINT64_MAX makes both writers carry the full unsigned
  // 64-bit range, which ExactBytes sees as 18446744073709551615.
  t.levels.n = {1, 2, 3, 4, 5, UINT64_MAX};
  return t;
}

// A snapshot with an escaped token, an invalid-UTF-8 token, negative times, an overflow
// entry and recency ranks; with `separators`, the templates' gaps too (an empty one, one
// not known, one of invalid UTF-8). Readers do not check tree consistency, so it need not
// be a restorable miner. With `affixes`, the "<*>" positions' summaries too (words,
// nothing known; an empty suffix; a prefix of invalid UTF-8).
MinerSnapshot sample(bool recency = true, bool separators = false, bool affixes = false) {
  MinerSnapshot s;
  s.depth = 4;
  s.threshold_micro = 400000;
  s.max_children = 100;
  s.max_templates = 50000;
  s.templates = {tmpl({"user", "\"q\\\x01", "\xff"}, 3, -5, 12), tmpl({"<*>"}, 7)};
  // Node 0 has one child keyed "user" pointing at node 1. Nodes 1 and 2 list template ids 0 and 1
  // under "k", as the body line of ExactBytes shows.
  s.nodes = {SnapshotNode{{{"user", 1}}, {}}, SnapshotNode{{}, {0}}, SnapshotNode{{}, {1}}};
  s.roots = {{1, 2}, {3, 0}};
  // One overflow entry keyed 2. Its template adds 6 token bytes and is written as a pair
  // [2,{...}].
  s.overflow = {{2, tmpl({"<*>", "<*>"}, 9)}};
  // One rank per template. The JSON reader refuses a list of another length, and its presence
  // decides schema version 2 instead of 1.
  if (recency) s.recency = std::vector<uint32_t>{1, 0};
  if (separators) {
    s.separators = true;
    // Gaps add 6 bytes to the token count: 1+1+0+2 here and 0+1+1 for the overflow template, hence
    // 28 in SeparatorsMakeAVersionThreeFile. The bytes "\xfe]" are written as {"hex":"fe5d"}.
    s.templates[0].gaps = TokenSeq::of(std::vector<std::string>{"[", "=", "", "\xfe]"});
    s.overflow[0].second.gaps = TokenSeq::of(std::vector<std::string>{"", " ", "\n"});
  }
  if (affixes) {
    s.affixes = true;
    // Affixes are only written in a version 4 file, which always carries separators, so the sample
    // sets both to match what the readers return.
    s.separators = true;
    Affixes& a = s.templates[1].affixes;
    // In the JSON this entry becomes [5,5,"eth",":"]: the word "eth:" is split by prefix 3 and
    // suffix 1, and shortest 5 is written second.
    a.facts = {AffixFacts{.prefix = 3, .suffix = 1, .shortest = 5, .after = kAffixDigit, .before = 0,
                          .kind = AffixFacts::kWords}};
    a.words = TokenSeq::of(std::vector<std::string>{"eth:"});
    Affixes& o = s.overflow[0].second.affixes;
    o.facts = {AffixFacts{},
               AffixFacts{.prefix = 2, .suffix = 0, .shortest = 2, .after = 3, .before = 3, .kind = AffixFacts::kWords}};
    // These words add 2 bytes ("" and "\xff<") to the 4 of "eth:", hence 6 affix bytes. With
    // prefix 2 and suffix 0 the second word is written as {"hex":"ff3c"} and "".
    o.words = TokenSeq::of(std::vector<std::string>{"", "\xff<"});
  }
  return s;
}

// The masks text has a slash and a tab: the JSON writer leaves the slash as is and escapes the tab
// as \t. schema_version is left at its default, which the readers replace with the version they
// find.
StateHeader header() {
  StateHeader h;
  h.tessera_version = "1.2.3";
  h.config_hash = "abc";
  h.masks = "m/\t";
  h.format = "plain";
  return h;
}

std::string json_of(const MinerSnapshot& s) {
  std::string out;
  write_json_state(s, header(), out);
  return out;
}
std::string binary_of(const MinerSnapshot& s) {
  std::string out;
  write_binary_state(s, header(), out);
  return out;
}

// Replaces the trailer of a JSON image whose first two lines were edited.
std::string resign_json(std::string img) {
  // Finds the end of the body line, so the image must have at least two newlines. Everything up to
  // and including it is kept, and the checksum line is rebuilt from the SHA-256 of exactly those
  // two lines.
  const size_t second = img.find('\n', img.find('\n') + 1);
  img.resize(second + 1);
  img += "{\"sha256\":\"" + sha256_hex(img) + "\"}\n";
  return img;
}
// Replaces the digest of a binary image whose payload was edited.
std::string resign_binary(std::string img) {
  // A binary image ends with the raw 32-byte SHA-256 of everything before it. This drops the old
  // digest and appends the digest of the edited bytes.
  img.resize(img.size() - 32);
  unsigned char d[32];
  sha256_raw(img, d);
  img.append(reinterpret_cast<const char*>(d), 32);
  return img;
}

// Maps success to "ok", so each expectation compares one string whether the read should pass or
// fail.
std::string error_of(const Result<LoadedState>& r) { return r.ok() ? "ok" : r.error().message(); }

TEST(JsonState, ExactBytes) {
  const std::string img = json_of(sample());
  const std::string lines =
      "{\"kind\":\"tessera-state\",\"schema_version\":2,\"algo_version\":2,\"contract\":19,"
      "\"tessera_version\":\"1.2.3\",\"config_hash\":\"abc\",\"masks\":\"m/\\t\",\"format\":\"plain\","
      "\"miner\":{\"depth\":4,\"threshold_micro\":400000,\"max_children\":100,\"max_templates\":50000},"
      "\"counts\":{\"nodes\":3,\"clusters\":2,\"overflow\":1,\"token_bytes\":22}}\n"
      "{\"nodes\":[{\"c\":[[\"user\",1]],\"k\":[]},{\"c\":[],\"k\":[0]},{\"c\":[],\"k\":[1]}],"
      "\"roots\":[[1,2],[3,0]],"
      "\"clusters\":[{\"t\":[\"user\",\"\\\"q\\\\\\u0001\",{\"hex\":\"ff\"}],"
      "\"h\":[3,-5,12,[1,2,3,4,5,18446744073709551615]]},"
      "{\"t\":[\"<*>\"],\"h\":[7,9223372036854775807,-9223372036854775808,[1,2,3,4,5,18446744073709551615]]}],"
      "\"overflow\":[[2,{\"t\":[\"<*>\",\"<*>\"],\"h\":[9,9223372036854775807,-9223372036854775808,"
      "[1,2,3,4,5,18446744073709551615]]}]],\"recency\":[1,0]}\n";
  // The third line is the lower-case hex SHA-256 of the first two lines, newlines included.
  EXPECT_EQ(img, lines + "{\"sha256\":\"" + sha256_hex(lines) + "\"}\n");

  // Without recency: schema version 1 and no recency member.
  const std::string v1 = json_of(sample(false));
  // Without recency the version drops to 1, while the rest of the layout stays the same.
  EXPECT_NE(v1.find("\"schema_version\":1,"), std::string::npos);
  EXPECT_EQ(v1.find("recency"), std::string::npos);
}

TEST(StateCodecs, RoundTripBothEncodings) {
  MinerSnapshot empty_with_separators;
  empty_with_separators.separators = true;
  for (bool recency : {true, false}) {
    MinerSnapshot linked = sample(recency, true);
    linked.links = {{1, 0}};
    linked.affixes = true;  // a version 4 file always has an affixes member (none known here)
    // Each snapshot is tried with and without recency: plain, with gaps, with affixes, an empty
    // default one, an empty one with separators, and one with links. Both readers must return it
    // unchanged.
    for (const MinerSnapshot& s : {sample(recency), sample(recency, true), sample(recency, true, true), MinerSnapshot{},
                                   empty_with_separators, linked}) {
      auto json = read_json_state(json_of(s), {});
      auto bin = read_binary_state(binary_of(s), {});
      ASSERT_TRUE(json.ok()) << error_of(json);
      ASSERT_TRUE(bin.ok()) << error_of(bin);
      EXPECT_EQ(json->snapshot, s);
      EXPECT_EQ(bin->snapshot, s);
      StateHeader h = header();
      // The readers fill in the schema version that the snapshot's contents imply. Every other
      // header field must come back exactly as header() wrote it.
      h.schema_version = schema_version_of(s);
      EXPECT_EQ(json->header, h);
      EXPECT_EQ(bin->header, h);
    }
  }
}

// Edits the first (or, with `body`, the second) line of a JSON image.
std::function<std::string(std::string)> edit(bool body, std::string from, std::string to, bool resign = true) {
  // Captures its arguments by value and edits only the first match at or after the start of the
  // chosen line. With resign false the old checksum stays, so the reader reports whatever check it
  // runs first.
  return [=](std::string img) {
    const size_t start = body ? img.find('\n') + 1 : 0;
    const size_t at = img.find(from, start);
    EXPECT_NE(at, std::string::npos) << from;
    img.replace(at, from.size(), to);
    return resign ? resign_json(img) : img;
  };
}

TEST(JsonState, RefusesWithItsMessages) {
  const std::string good = json_of(sample());
  struct Case {
    std::function<std::string(std::string)> damage;
    std::string message;
  };
  // One message for any image that is not exactly three newline-ended lines.
  const std::string three = "damaged state file: a JSON state file has three lines: the header, the body and the checksum";
  // Edits made to the header without re-signing still get their header messages ("not a tessera
  // state file", the version messages). So those checks run before the checksum is compared. A
  // schema version above 32 bits is reported clamped to 4294967295.
  const Case cases[] = {
      {[](std::string) { return std::string(70000, ' '); }, "damaged state file: the header line is longer than 64 KiB"},
      {[](std::string) { return std::string("{\"kind\":\"tessera-state\",\n"); }, "damaged state file: EOF while parsing a value at line 1 column 25"},
      {[](std::string) { return std::string("[1]\n"); }, "not a tessera state file"},
      {edit(false, "tessera-state", "other-state", false), "not a tessera state file"},
      {[](std::string) { return std::string("{\"kind\":\"tessera-state\",\"schema_version\":5}\nwhatever"); },
       "the state file has schema version 5, this tessera reads up to 4"},
      {[](std::string) { return std::string("{\"kind\":\"tessera-state\",\"schema_version\":99999999999}"); },
       "the state file has schema version 4294967295, this tessera reads up to 4"},
      {edit(false, "\"schema_version\":2", "\"schema_version\":2.0", false), "damaged state file: the header has no schema version"},
      {[](std::string img) { return img.substr(0, img.size() - 1); }, three},
      {[](std::string img) { return img + "\n"; }, three},
      {edit(true, "\"user\",1", "\"user\",2", false), "the state file does not match its checksum"},
      {[](std::string img) {
         // rfind of ":\"" lands on the start of the 64-digit sha256 value in the last line.
         // Upper-casing those digits must fail, because only the lower-case form matches.
         const size_t at = img.rfind(":\"") + 2;
         for (size_t i = at; i < at + 64; ++i) img[i] = static_cast<char>(std::toupper(img[i]));
         return img;
       },
       "the state file does not match its checksum"},
      {[](std::string img) { return img.substr(0, img.rfind('{')) + "{\"sha256\":\"x\",\"more\":1}\n"; },
       "damaged state file: unknown field `more`, expected `sha256` at line 1 column 21"},
      {edit(false, "\"contract\":19", "\"contract\":19,\"extra\":1"),
       "damaged state file: unknown field `extra`, expected one of `kind`, `schema_version`, `algo_version`, "
       "`contract`, `tessera_version`, `config_hash`, `masks`, `format`, `miner`, `counts` at line 1 column 82"},
      {edit(false, "\"depth\":4,", ""), "damaged state file: missing field `depth` at line 1 column 228"},
      {edit(false, "\"masks\":\"m/\\t\"", "\"masks\":\"" + std::string(4097, 'm') + "\""),
       "the state file is over a limit: masks is longer than 4096 bytes"},
      {edit(true, "{\"c\":[],\"k\":[0]}", "{\"c\":[],\"k\":[0],\"k\":[]}"), "damaged state file: duplicate field `k` at line 1 column 56"},
      {edit(true, "{\"c\":[],\"k\":[0]}", "{\"c\":[],\"x\":[0]}"), "damaged state file: unknown field `x`, expected `c` or `k` at line 1 column 48"},
      {edit(true, "\"roots\":", "\"roots\":[],\"roots\":"), "damaged state file: unexpected or repeated field 'roots' at line 1 column 90"},
      {edit(true, ",\"recency\":[1,0]", ",\"recency\":[1]"), "damaged state file: the recency ranks are not one for every template"},
      {edit(true, ",\"recency\":[1,0]", ""), "damaged state file: a file of schema version 2 has no recency ranks"},
      {edit(true, "\"roots\":[[1,2],[3,0]],", ""), "damaged state file: the body lacks a field at line 1 column 405"},
      {edit(true, "{\"hex\":\"ff\"}", "{\"hex\":\"FF\"}"),
       "damaged state file: a hex string has a character that is not a lower-case hex digit at line 1 column 145"},
      {edit(true, "{\"hex\":\"ff\"}", "{\"hex\":\"fff\"}"), "damaged state file: a hex string has an odd length at line 1 column 146"},
      {edit(true, "{\"hex\":\"ff\"}", "{}"), "damaged state file: an empty token object at line 1 column 135"},
      {edit(true, "{\"hex\":\"ff\"}", "{\"hex\":\"ff\",\"b\":1}"), "damaged state file: a token object has only \"hex\" at line 1 column 144"},
      {edit(true, "[3,-5,12,[1,2,3,4,5,18446744073709551615]]", "[3,-5,12]"), "damaged state file: an array of 4 elements has fewer at line 1 column 159"},
      {edit(true, "[2,{", "[2,3,{"), "damaged state file: expected `{` at line 1 column 307"},
      {edit(true, "\"user\",1", "\"usr\",1"), "damaged state file: the counts in the header are not the counts of the body"},
  };
  // On failure the first 300 bytes of the damaged image are printed beside the message, to show
  // which case failed.
  for (const Case& c : cases) {
    const std::string img = c.damage(good);
    EXPECT_EQ(error_of(read_json_state(img, {})), c.message) << img.substr(0, 300);
  }
}

TEST(StateCodecs, SeparatorsMakeAVersionThreeFile) {
  // A snapshot that tracks separators is written as version 3: every template has its
  // gaps as a third member, counted in the token bytes; recency stays optional.
  const std::string img = json_of(sample(false, true));
  // Gaps alone raise the version to 3, even without recency ranks.
  EXPECT_NE(img.find("\"schema_version\":3,"), std::string::npos);
  EXPECT_NE(img.find("\"token_bytes\":28}"), std::string::npos);  // 22 of tokens, 6 of gaps
  EXPECT_NE(img.find("\"h\":[3,-5,12,[1,2,3,4,5,18446744073709551615]],\"g\":[\"[\",\"=\",\"\",{\"hex\":\"fe5d\"}]}"),
            std::string::npos);
  EXPECT_NE(img.find("{\"t\":[\"<*>\"],\"h\":[7,9223372036854775807,-9223372036854775808,[1,2,3,4,5,18446744073709551615]],\"g\":[]}"),
            std::string::npos);
  EXPECT_EQ(img.find("recency"), std::string::npos);
  // Without separators the file is what builds before them wrote and read.
  EXPECT_EQ(json_of(sample(true, false)).find("\"g\""), std::string::npos);

  const std::string v3 = json_of(sample(true, true));
  const std::string v2 = json_of(sample(true, false));
  // A version 3 file needs "g" on every template and a version 2 file must not have it. Both
  // readers are strict about which members a given version allows.
  EXPECT_EQ(error_of(read_json_state(edit(true, "]],\"g\":[]}", "]]}")(v3), {})),
            "damaged state file: missing field `g` at line 1 column 322");
  EXPECT_EQ(error_of(read_json_state(edit(true, "18446744073709551615]]}", "18446744073709551615]],\"g\":[]}")(v2), {})),
            "damaged state file: unknown field `g`, expected `t` or `h` at line 1 column 197");
  // A version 3 file without ranks has no recency member; one with ranks has them all.
  EXPECT_EQ(error_of(read_json_state(edit(true, ",\"recency\":[1,0]", ",\"recency\":[1]")(v3), {})),
            "damaged state file: the recency ranks are not one for every template");
  // The binary reader checks the header's count of 28 token bytes against the limit before reading
  // the tokens.
  StateLimits limits;
  limits.token_bytes = 27;
  EXPECT_EQ(error_of(read_binary_state(binary_of(sample(true, true)), limits)),
            "the state file is over a limit: 28 bytes of tokens, at most 27");
}

TEST(StateCodecs, AffixesMakeAVersionFourFile) {
  // A snapshot that tracks affixes is written as version 4: every template has its
  // affixes as a fourth member, [flags, shortest, prefix, suffix] per position, the
  // prefixes and suffixes counted in the token bytes.
  const MinerSnapshot s = sample(false, false, true);
  const std::string img = json_of(s);
  // Affixes raise the version to 4 even with no recency and no gaps.
  EXPECT_NE(img.find("\"schema_version\":4,"), std::string::npos);
  EXPECT_NE(img.find("\"token_bytes\":28}"), std::string::npos);  // 22 of tokens, 6 of affixes
  EXPECT_NE(img.find("\"g\":[],\"a\":[[5,5,\"eth\",\":\"]]}"), std::string::npos);
  EXPECT_NE(img.find("\"a\":[[0,0,\"\",\"\"],[61,2,{\"hex\":\"ff3c\"},\"\"]]}"), std::string::npos);
  // An empty "a" list is written for a template with no affix positions, so every template in a
  // version 4 file carries the member.
  EXPECT_NE(img.find("\"a\":[]}"), std::string::npos);  // the first template knows none
  EXPECT_EQ(error_of(read_json_state(edit(true, "[[5,5,", "[[6,5,")(img), {})),
            "damaged state file: an affix has unknown flags at line 1 column 331");
  std::string bin = binary_of(s);
  // Locates the binary record that holds "eth". The byte after the first byte of the match is
  // overwritten and the image re-signed, so the checksum passes and only the affix flags check can
  // refuse it.
  const size_t at = bin.find(std::string("\x01\x05\x05\x03" "eth", 7));
  ASSERT_NE(at, std::string::npos);
  bin[at + 1] = '\x43';
  EXPECT_EQ(error_of(read_binary_state(resign_binary(bin), {})), "damaged state file: an affix has unknown flags");
}

TEST(StateCodecs, LinksMakeAVersionFourFile) {
  // Links are written only when there are some, as version 4; a file of an older
  // version that holds them is damaged. Version 4 always has a separators member
  // (none for each template of a miner that did not track them), so it reads back as
  // a snapshot with separators.
  MinerSnapshot s = sample(false, false);
  // A single link is enough to make the writer choose version 4.
  s.links = {{1, 0}};
  const std::string img = json_of(s);
  EXPECT_NE(img.find("\"schema_version\":4,"), std::string::npos);
  EXPECT_NE(img.find(",\"links\":[[1,0]]}\n"), std::string::npos);
  // Both encodings must agree: version 4, the same links, and separators set even though this
  // miner never tracked them, with no gaps per template.
  for (const auto& read : {read_json_state(img, {}), read_binary_state(binary_of(s), {})}) {
    ASSERT_TRUE(read.ok()) << error_of(read);
    EXPECT_EQ(read->header.schema_version, 4u);
    EXPECT_EQ(read->snapshot.links, s.links);
    EXPECT_TRUE(read->snapshot.separators);
    EXPECT_EQ(read->snapshot.templates[0].gaps.size(), 0u);
  }
  const std::string v3 = json_of(sample(false, true));
  // Links appended to a re-signed version 3 body are refused by version, not by any limit.
  EXPECT_EQ(error_of(read_json_state(edit(true, "}]]}\n", "}]],\"links\":[[1,0]]}\n")(v3), {})),
            "damaged state file: links in a file of schema version 3");
  StateLimits limits;
  // Links are checked against the template limit: one link with a limit of 0 is refused.
  limits.templates = 0;
  MinerSnapshot many;
  many.links = {{0, 1}};
  EXPECT_EQ(error_of(read_binary_state(binary_of(many), limits)),
            "the state file is over a limit: links: 1, at most 0");
}

TEST(StateCodecs, ArrayAndCountLimits) {
  // A tight template limit: exactly the limit passes, one more fails while reading.
  MinerSnapshot s;
  for (int i = 0; i < 3; ++i) s.templates.push_back(tmpl({"t" + std::to_string(i)}));
  StateLimits limits;
  limits.templates = 3;
  // The limit is inclusive: 3 templates pass a limit of 3 in both encodings.
  EXPECT_EQ(error_of(read_json_state(json_of(s), limits)), "ok");
  EXPECT_EQ(error_of(read_binary_state(binary_of(s), limits)), "ok");
  limits.templates = 2;
  EXPECT_EQ(error_of(read_json_state(json_of(s), limits)), "the state file is over a limit: 3 templates, at most 2");
  // The array limit itself, when the header understates the count.
  const std::string understated = edit(false, "\"clusters\":3", "\"clusters\":2")(json_of(s));
  EXPECT_EQ(error_of(read_json_state(understated, limits)), "the state file is over a limit: more than 2 templates");

  s.templates.push_back(tmpl({std::string(11, 'x')}));
  limits = {};
  limits.token_length = 10;
  // One token of 11 bytes against a limit of 10. Each encoding words the refusal its own way.
  EXPECT_EQ(error_of(read_json_state(json_of(s), limits)), "the state file is over a limit: a token of 11 bytes, at most 10");
  EXPECT_EQ(error_of(read_binary_state(binary_of(s), limits)), "the state file is over a limit: a token: 11, at most 10");
  limits = {};
  limits.nodes = 0;
  // An empty node pushes the node count to 1 against a limit of 0, and the binary reader refuses
  // it from the header count.
  s.nodes.emplace_back();
  EXPECT_EQ(error_of(read_binary_state(binary_of(s), limits)), "the state file is over a limit: 1 nodes, at most 0");
}

// The binary image of an empty miner, field by field.
std::string empty_binary(uint16_t schema, std::string tail) {
  // The 8-byte magic, then the schema version as two little-endian bytes. Next come 2 and 19 as
  // 32-bit little-endian values, matching algo_version 2 and contract 19 of the JSON header.
  std::string img("TSSTATE\0", 8);
  img += std::string(1, char(schema)) + '\0';
  img += std::string("\x02\0\0\0\x13\0\0\0", 8);
  img += std::string("\0\0\0\0", 4);                  // four empty header texts
  // Depth 4 and three parameters of 1, then the four counts of nodes, templates, overflow and
  // token bytes, all zero. Then comes the caller's tail.
  img += std::string("\x04\x01\x01\x01\0\0\0\0", 8);  // parameters and counts
  img += tail;
  // Appends a placeholder digest and re-signs, so every case reaches the body parser with a valid
  // checksum.
  return resign_binary(img + std::string(32, '\0'));
}

TEST(BinaryState, RefusesWithItsMessages) {
  const std::string good = binary_of(sample());
  // For schema 1 an empty miner's body is a single zero byte: an empty roots list.
  ASSERT_EQ(error_of(read_binary_state(empty_binary(1, std::string(1, '\0')), {})), "ok");
  struct Case {
    std::string img;
    std::string message;
  };
  std::string flipped = good;
  // Flips one bit inside the payload and keeps the old digest, so only the checksum comparison can
  // catch it.
  flipped[30] ^= 1;
  // The varint cases work like this. Eleven bytes with the high bit set run past the longest
  // allowed number. Ten bytes carry 9*7=63 bits plus one: a last byte of 0x02 would set bit 64.
  // The bytes 80 80 80 80 10 encode 0x10<<28 = 2^32, one past the 32-bit node ids.
  const Case cases[] = {
      {good.substr(0, 9), "damaged state file: the file is too short"},
      {std::string("TSSTATE\0", 8) + std::string("\x05\0", 2), "the state file has schema version 5, this tessera reads up to 4"},
      {good.substr(0, 41), "damaged state file: the file is too short"},
      {flipped, "the state file does not match its checksum"},
      {empty_binary(1, ""), "damaged state file: the file ends in the middle of a value"},
      {empty_binary(1, std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01", 11)), "damaged state file: a number is too long"},
      {empty_binary(1, std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 10)), "damaged state file: a number does not fit 64 bits"},
      {empty_binary(1, std::string("\x01\x00\x80\x80\x80\x80\x10", 7)), "damaged state file: a node id does not fit 32 bits"},
      {empty_binary(1, std::string("\x05\x00", 2)), "damaged state file: roots: the file is too short for 5 items"},
      {empty_binary(1, std::string("\0\0", 2)), "damaged state file: bytes after the last value"},
      {empty_binary(2, std::string(1, '\0')), "ok"},
      // Version 3 says whether recency ranks follow, by one byte.
      {empty_binary(3, std::string("\0\0", 2)), "ok"},
      {empty_binary(3, std::string("\0\x02", 2)), "damaged state file: the recency flag is neither 0 nor 1"},
      {empty_binary(3, std::string(1, '\0')), "damaged state file: the file ends in the middle of a value"},
      // Version 4 ends with its links: a count, then pairs.
      {empty_binary(4, std::string("\0\0", 2)), "damaged state file: the file ends in the middle of a value"},
      {empty_binary(4, std::string("\0\0\0", 3)), "ok"},
      {empty_binary(4, std::string("\0\0\x05\0", 4)), "damaged state file: links: the file is too short for 5 items"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(read_binary_state(c.img, {})), c.message);

  // Hand-built bodies with one node: counts patched into the header varints.
  auto one_node = [](std::string node_bytes, uint8_t token_bytes) {
    std::string img("TSSTATE\0\x01\0\x02\0\0\0\x13\0\0\0\0\0\0\0", 22);
    img += std::string("\x04\x01\x01\x01\x01\0\0", 7) + char(token_bytes);
    img += std::string(1, '\0');  // no roots
    img += node_bytes;
    return resign_binary(img + std::string(32, '\0'));
  };
  // The node claims 127 children but the file ends after one more byte, so the count is checked
  // against the bytes left before any are read.
  EXPECT_EQ(error_of(read_binary_state(one_node(std::string("\x7f\0", 2), 0), {})),
            "damaged state file: children of a node: the file is too short for 127 items");
  // No children, then one template id whose varint is 2^32.
  EXPECT_EQ(error_of(read_binary_state(one_node(std::string("\0\x01\x80\x80\x80\x80\x10", 7), 0), {})),
            "damaged state file: a template id does not fit 32 bits");
  // One child with the 1-byte token "a", node id 0 and no templates, against a header claiming 2
  // token bytes. In the next case "ab" is 2 bytes against a claim of 1. The token byte count must
  // match exactly either way.
  EXPECT_EQ(error_of(read_binary_state(one_node(std::string("\x01\x01" "a\x00\x00", 5), 2), {})),
            "damaged state file: the tokens are shorter than the header says");
  EXPECT_EQ(error_of(read_binary_state(one_node(std::string("\x01\x02" "ab\x00\x00", 6), 1), {})),
            "damaged state file: the tokens are longer than the header says");
}

// Files on disk, in a fresh temporary directory.
class StateFiles : public testing::Test {
 protected:
  // mkdtemp creates a new directory only the current user can enter, so every test starts empty.
  // TearDown removes it with everything in it.
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-state-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void spit(const std::string& p, const std::string& bytes) {
    // Replaces the file's contents with the given bytes, creating the file if needed.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(StateFiles, SaveAndLoadEveryEncoding) {
  const MinerSnapshot s = sample();
  // Gzip is chosen by a .gz suffix of any case, and ".gz" alone counts as one. Each case is
  // checked against the magic bytes 1f 8b of what was written.
  for (const char* name : {"s.json", "s.json.gz", "s.bin", "s.bin.GZ", ".gz"}) {
    for (StateFormat format : {StateFormat::Json, StateFormat::Binary}) {
      const std::string p = path(name);
      ASSERT_TRUE(write_state_file(p, s, header(), format).ok()) << name;
      const std::string bytes = slurp(p);
      const bool gz = bytes.size() > 2 && uint8_t(bytes[0]) == 0x1f && uint8_t(bytes[1]) == 0x8b;
      EXPECT_EQ(gz, gzip_by_name(p)) << name;
      // A fixed gzip header: deflate method, no flags, a zero modification time and OS byte 0xff.
      // The same snapshot therefore compresses to the same bytes whenever it is saved.
      if (gz) EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
      auto loaded = read_state_file(p);
      ASSERT_TRUE(loaded.ok()) << error_of(loaded);
      EXPECT_EQ(loaded->snapshot, s);
      // Recognised by content, not by name.
      fs::rename(p, path("renamed"));
      // Each pass renames over the same "renamed" file. Reading it back proves that gzip and the
      // encoding are detected from the bytes.
      EXPECT_EQ(read_state_file(path("renamed"))->snapshot, s);
    }
  }
  // Only the last path component is looked at, so a directory named *.gz does not count.
  EXPECT_FALSE(gzip_by_name("dir.gz/state"));
  EXPECT_TRUE(gzip_by_name("dir/state.Gz"));
  // Nothing but the renamed file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StateFiles, SizeLimitsBeforeAndAfterDecompression) {
  StateLimits limits;
  limits.file_bytes = 1000;
  const std::string p = path("big");
  // Exactly 1000 bytes is within the limit, so the content check refuses it instead. At 5000 the
  // reader stops after limit+1 = 1001 bytes.
  spit(p, std::string(1000, 'x'));
  EXPECT_EQ(error_of(read_state_file(p, limits)), "not a tessera state file");
  spit(p, std::string(5000, 'x'));
  EXPECT_EQ(error_of(read_state_file(p, limits)), "the state file is over a limit: 1001 bytes, at most 1000");

  // A gzip file that inflates beyond the limit stops at limit + 1 bytes.
  std::string zeros(1 << 20, '{');
  // compressBound leaves room for the deflate output; the extra 64 bytes cover the gzip header and
  // trailer. Passing 16+MAX_WBITS makes zlib write a gzip wrapper, and one Z_FINISH call is enough
  // because the output buffer is large enough.
  uLongf len = compressBound(zeros.size()) + 64;
  std::string gz(len, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = zeros.size();
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = gz.size();
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  spit(p, gz);
  ASSERT_GT(gz.size(), 1000u);
  // The compressed file is itself over 1000 bytes, so it is refused by its size on disk before
  // being inflated.
  EXPECT_EQ(error_of(read_state_file(p, limits)), "the state file is over a limit: a file of more than 1000 bytes");
  limits.file_bytes = 100000;
  // Now the compressed size passes, and inflating 1 MiB stops at 100001 bytes.
  EXPECT_EQ(error_of(read_state_file(p, limits)), "the state file is over a limit: 100001 bytes, at most 100000");
  spit(p, gz.substr(0, gz.size() / 2));
  // Half a gzip stream is an I/O error naming the path, not a content error.
  EXPECT_EQ(error_of(read_state_file(p)), "cannot read '" + p + "': the gzip stream is truncated");

  for (const std::string& junk : {std::string("abc"), std::string()}) {
    spit(p, junk);
    // Three bytes and an empty file are both refused by content, not reported as short reads.
    EXPECT_EQ(error_of(read_state_file(p)), "not a tessera state file");
  }
  EXPECT_EQ(error_of(read_state_file(path("missing"))),
            "cannot read '" + path("missing") + "': No such file or directory (os error 2)");
}

TEST_F(StateFiles, AtomicSaveAndProbe) {
  const std::string target = path("state.json");
  // Every save has its own temporary name, so that two threads never share one.
  EXPECT_NE(temporary_name(target), temporary_name(target));
  // probe_save checks that the target can be written before any state is built. It succeeds in the
  // fresh directory.
  ASSERT_TRUE(probe_save(target).ok());
  ASSERT_TRUE(write_state_file(target, sample(), header(), StateFormat::Json).ok());
  EXPECT_EQ(slurp(target), json_of(sample()));

  // Temporary files beside the target: those of dead processes, unchanged for a while,
  // go at the next save; a recent one, one of a live process and other names stay.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The parent's pid is taken as a process that is alive while the test runs.
  const std::string parent = std::to_string(static_cast<long long>(::getppid()));
  struct Leftover {
    std::string name;
    bool old;
    bool stays;
  };
  // The names follow target.pid[.n].part. A file is removed only when the name matches this
  // target, its pid field is numeric and not alive, and it is old. The recent one, the parent's,
  // the non-numeric one and the other target's stay.
  const Leftover leftovers[] = {
      {"state.json.999999999.part", true, false},   {"state.json.999999999.7.part", true, false},
      {"state.json.999999998.3.part", false, true}, {"state.json." + parent + ".1.part", true, true},
      {"state.json.x.part", true, true},            {"other.json.999999999.part", true, true},
  };
  for (const auto& l : leftovers) {
    spit(path(l.name), "stale");
    // Backdates a leftover by an hour so that it counts as unchanged for a while.
    if (l.old) fs::last_write_time(path(l.name), old);
  }
  ASSERT_TRUE(write_state_file(target, sample(), header(), StateFormat::Json).ok());
  for (const auto& l : leftovers) EXPECT_EQ(fs::exists(path(l.name)), l.stays) << l.name;

  const std::string nowhere = path("no/such/dir/state.json");
  for (auto r : {probe_save(nowhere), write_state_file(nowhere, sample(), header(), StateFormat::Json)}) {
    ASSERT_FALSE(r.ok());
    // Both the probe and the save report the OS error text with its errno (2) and the path they
    // were given.
    EXPECT_EQ(r.error().message(), "cannot write '" + nowhere + "': No such file or directory (os error 2)");
  }
  // A directory is refused at the probe, before any work, and by the save itself.
  fs::create_directories(path("taken/x"));
  for (auto r : {probe_save(path("taken")), write_state_file(path("taken"), sample(), header(), StateFormat::Binary)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot write '" + path("taken") + "': Is a directory (os error 21)");
  }
  // After both refusals "taken" still holds only "x", so neither the probe nor the save left a
  // file inside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path("taken")), {}), 1);
}

TEST_F(StateFiles, SaveThroughASymbolicLinkKeepsTheLinkAndTheMode) {
  const std::string real = path("real.json");
  spit(real, "old");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // chain.json -> link.json -> real.json, with the first link relative to the directory. The save
  // goes through both levels.
  fs::create_symlink("real.json", path("link.json"));
  fs::create_symlink(path("link.json"), path("chain.json"));
  ASSERT_TRUE(write_state_file(path("chain.json"), sample(), header(), StateFormat::Json).ok());
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_TRUE(fs::is_symlink(path("chain.json")));
  // Both links are still links, and the new contents land in the final target, which keeps its
  // 0640 mode instead of taking the temporary file's mode.
  EXPECT_EQ(slurp(real), json_of(sample()));
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(StateCompatibility, AlgorithmVersionThenFingerprint) {
  StateHeader h = header();
  // The fingerprint passed in is compared with the header's config_hash "abc".
  EXPECT_TRUE(check_compatible(h, "abc").ok());
  EXPECT_EQ(check_compatible(h, "def").error().message(),
            "the state was mined with other masks or parameters (fingerprint abc, now def)");
  // With both the algorithm version and the fingerprint different, the algorithm version is
  // reported, so it is checked first.
  h.algo_version = 1;
  EXPECT_EQ(check_compatible(h, "def").error().message(),
            "the state was mined with algorithm version 1, this tessera uses 2");
}

}  // namespace
}  // namespace tessera
