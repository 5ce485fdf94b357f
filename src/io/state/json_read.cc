// The JSON state file reader: the checks of the format in their fixed order. The
// header line is read twice, first as a generic value (so that a foreign or newer file
// is refused before anything else is looked at), then as the typed header once the
// checksum has been verified. The body is read straight into the snapshot: no tree of
// JSON values is built, arrays are counted against the limits while they are read, and
// reservations never exceed what the bytes of the line could hold.
#include <algorithm>
#include <cstring>

#include "io/state/checks.hpp"
#include "io/state/codec.hpp"
#include "io/state/json_cursor.hpp"

namespace tessera {
namespace {

using json::Cursor;

// Wraps a detail message as a Damaged state error, for input that breaks the format.
EngineError damaged(std::string_view detail) { return EngineError::state(state_damaged(detail)); }
// Wraps a detail message as an OverLimit state error, for a well-formed file that is larger than
// the configured limits allow.
EngineError over_limit(std::string_view detail) { return EngineError::state(state_over_limit(detail)); }

// A cursor's error as the reader reports it: an array limit is OverLimit, anything
// else Damaged.
EngineError cursor_error(const Cursor& c) { return c.over_limit() ? over_limit(c.error()) : damaged(c.error()); }

// Holds the counts that the header claims. They are checked against the limits before the body is
// read, they cap reservations while it is read, and afterwards they must equal what the body
// actually held.
struct HeaderCounts {
  uint64_t nodes = 0;
  uint64_t clusters = 0;
  uint64_t overflow = 0;
  uint64_t token_bytes = 0;
};

// Reads the body line into `s`, adding token byte lengths to `token_bytes` and tracking
// the longest token.
class BodyReader {
 public:
  BodyReader(Cursor& c, const StateLimits& limits, const HeaderCounts& counts, MinerSnapshot& s)
      : c_(c), limits_(limits), counts_(counts), s_(s) {}

  // The body members may come in any order. Unlike `Cursor::record`, one message covers both an
  // unknown and a repeated name. `recency` and `links` may be absent here; whether their absence
  // is allowed is decided later by the schema checks.
  bool read() {
    static constexpr std::array<std::string_view, 6> kNames = {"nodes", "roots", "clusters", "overflow",
                                                               "recency", "links"};
    std::array<bool, 6> seen{};
    if (!c_.expect('{')) return false;
    if (!c_.eat('}')) {
      do {
        if (!c_.string(key_)) return false;
        size_t i = 0;
        while (i < kNames.size() && kNames[i] != key_) ++i;
        if (i == kNames.size() || seen[i]) return c_.fail("unexpected or repeated field '" + key_ + "'");
        seen[i] = true;
        if (!c_.expect(':') || !member(i)) return false;
      } while (c_.eat(','));
      if (!c_.expect('}')) return false;
    }
    // Indexes 0 to 3 are nodes, roots, clusters and overflow, which every body must hold. Indexes
    // 4 and 5 are left to check_state_recency and check_state_links.
    if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) return c_.fail("the body lacks a field");
    // Anything other than whitespace after the closing brace fails here.
    return c_.finish();
  }

  // The sum of the decoded byte lengths of every token read. read_json_state requires it to equal
  // the header's `token_bytes` and compares `longest` with `limits.token_length`.
  uint64_t token_bytes = 0;
  uint64_t longest = 0;

 private:
  // At most as many entries as `count` says and as `min_bytes`-sized entries fit in the
  // rest of the line.
  size_t justified(uint64_t count, size_t min_bytes) const {
    // A header can claim huge counts, so the bytes left on the line cap the reservation. For
    // example, 1,000,000 claimed nodes with 300 bytes left and `min_bytes` 15 reserve only 20
    // entries, since `{"c":[],"k":[]}` is 15 bytes.
    return static_cast<size_t>(std::min<uint64_t>(count, c_.remaining() / min_bytes));
  }

  bool member(size_t i) {
    switch (i) {
      case 0:
        s_.nodes.reserve(justified(counts_.nodes, 15));
        return c_.array([&] { return node(s_.nodes.emplace_back()); }, limits_.nodes, "nodes");
      case 1:
        // Each root is a pair [u64, u32]. Nothing is reserved because the header carries no count
        // of roots, so only the node limit bounds them.
        return c_.array(
            [&] {
              auto& r = s_.roots.emplace_back();
              return c_.tuple(2, [&](size_t k) { return k == 0 ? c_.u64(r.first) : c_.u32(r.second); });
            },
            limits_.nodes, "roots");
      case 2:
        // Clusters and overflow are each limited to `limits_.templates` on their own. Their
        // combined size is bounded by check_state_counts and by the later equality with the header
        // counts.
        s_.templates.reserve(justified(counts_.clusters, 34));
        return c_.array([&] { return cluster(s_.templates.emplace_back()); }, limits_.templates, "templates");
      case 3:
        return c_.array(
            [&] {
              auto& o = s_.overflow.emplace_back();
              return c_.tuple(2, [&](size_t k) { return k == 0 ? c_.u64(o.first) : cluster(o.second); });
            },
            limits_.templates, "overflow templates");
      case 4: {
        // `emplace()` makes the optional present even for an empty array. check_state_recency
        // relies on that to tell "no ranks" from "zero ranks".
        auto& ranks = s_.recency.emplace();
        ranks.reserve(justified(counts_.clusters, 2));
        return c_.array([&] { return c_.u32(ranks.emplace_back()); }, limits_.templates, "recency ranks");
      }
      default:
        return c_.array(
            [&] {
              auto& l = s_.links.emplace_back();
              return c_.tuple(2, [&](size_t k) { return c_.u32(k == 0 ? l.first : l.second); });
            },
            limits_.templates, "links");
    }
  }

  // A node is {"c":[[token, child], ...], "k":[template, ...]}. Its inner arrays have no limit of
  // their own; the node and token-byte checks bound them afterwards.
  bool node(SnapshotNode& n) {
    static constexpr std::array<std::string_view, 2> kNames = {"c", "k"};
    return c_.record(kNames, [&](size_t i) {
      if (i == 0)
        return c_.array([&] {
          auto& child = n.children.emplace_back();
          return c_.tuple(2, [&](size_t k) { return k == 0 ? token(child.first) : c_.u32(child.second); });
        });
      return c_.array([&] { return c_.u32(n.templates.emplace_back()); });
    });
  }

  bool cluster(SnapshotTemplate& t) {
    // A file of schema version 3 gives every template its separators as a third member,
    // one of version 4 its affixes as a fourth.
    static constexpr std::array<std::string_view, 2> kNames = {"t", "h"};
    static constexpr std::array<std::string_view, 3> kWithGaps = {"t", "h", "g"};
    static constexpr std::array<std::string_view, 4> kWithAffixes = {"t", "h", "g", "a"};
    // Index 1 (`h`) falls through to the tuple [count, first, last, [levels]], where the levels
    // array must have exactly kLevelCount entries.
    const auto field = [&](size_t i) {
      if (i == 0) return tokens(t.tokens);
      if (i == 2) return tokens(t.gaps);
      if (i == 3) return affixes(t.affixes);
      return c_.tuple(4, [&](size_t k) {
        switch (k) {
          case 0: return c_.u64(t.count);
          case 1: return c_.i64(t.first);
          case 2: return c_.i64(t.last);
          default: return c_.tuple(kLevelCount, [&](size_t l) { return c_.u64(t.levels.n[l]); });
        }
      });
    };
    // The affix check comes first because kWithAffixes also includes `g`. Both flags are set from
    // the header's schema version before the body is read.
    if (s_.affixes) return c_.record(kWithAffixes, field);
    return s_.separators ? c_.record(kWithGaps, field) : c_.record(kNames, field);
  }

  // Per position [flags, shortest, prefix, suffix]; the prefix and suffix are stored
  // end to end.
  bool affixes(Affixes& out) {
    // Each fact is emplaced before its tuple is read. On failure the whole read fails, so on
    // success `facts` and `words` stay aligned index by index.
    return c_.array([&] {
      AffixFacts& f = out.facts.emplace_back();
      uint64_t flags = 0;
      uint32_t shortest = 0;
      word_.clear();
      const bool read = c_.tuple(4, [&](size_t k) {
        switch (k) {
          case 0: return c_.u64(flags);
          case 1: return c_.u32(shortest);
          case 2:
            if (!token(tok_)) return false;
            // The word keeps prefix and suffix end to end, and the facts keep the split lengths.
            // For example, prefix "ab" and suffix "xyz" give the word "abxyz" with prefix 2 and
            // suffix 3.
            f.prefix = static_cast<uint32_t>(tok_.size());
            word_ = tok_;
            return true;
          default:
            if (!token(tok_)) return false;
            f.suffix = static_cast<uint32_t>(tok_.size());
            word_ += tok_;
            return true;
        }
      });
      if (!read) return false;
      // A false result from affix_of_flags is reported as unknown flags.
      if (!affix_of_flags(flags, shortest, f)) return c_.fail("an affix has unknown flags");
      out.words.push(word_);
      return true;
    });
  }

  // An array of tokens, gathered in one buffer before the sequence is built once.
  bool tokens(TokenSeq& out) {
    // The buffers are members that are cleared and reused, so reading many templates does not
    // reallocate. For example, tokens "ab", "" and "c" give `bytes_` "abc" and `ends_` 2, 2, 3,
    // which slice back as [0,2), [2,2) and [2,3).
    bytes_.clear();
    ends_.clear();
    if (!c_.array([&] {
          if (!token(tok_)) return false;
          bytes_ += tok_;
          ends_.push_back(bytes_.size());
          return true;
        }))
      return false;
    // The sequence is built on the side and moved in, so `out` changes only when the whole array
    // was read.
    TokenSeq seq;
    seq.reserve(ends_.size(), bytes_.size());
    size_t from = 0;
    for (size_t end : ends_) {
      seq.push(std::string_view(bytes_).substr(from, end - from));
      from = end;
    }
    out = std::move(seq);
    return true;
  }

  // A token is either a JSON string or an object with exactly one member, "hex". Its value is
  // lower-case hex of even length, and each digit pair becomes one byte: "c3" gives 12*16+3 = 195.
  bool token(std::string& out) {
    const char next = c_.peek();
    if (next == '{') {
      // peek has already seen `{`, so this always consumes it.
      c_.expect('{');
      if (c_.eat('}')) return c_.fail("an empty token object");
      if (!c_.string(key_)) return false;
      if (key_ != "hex") return c_.fail("a token object has only \"hex\"");
      if (!c_.expect(':') || !c_.string(hex_)) return false;
      // A comma after the hex value would start a second member, which is refused.
      if (c_.peek() == ',') return c_.fail("a token object has only \"hex\"");
      if (!c_.expect('}')) return false;
      if (hex_.size() % 2) return c_.fail("a hex string has an odd length");
      out.clear();
      for (size_t i = 0; i < hex_.size(); i += 2) {
        const int hi = nibble(hex_[i]), lo = nibble(hex_[i + 1]);
        if (hi < 0 || lo < 0) return c_.fail("a hex string has a character that is not a lower-case hex digit");
        out.push_back(static_cast<char>(hi * 16 + lo));
      }
    } else if (next == '"') {
      if (!c_.string(out)) return false;
    } else {
      // peek returns '\0' at the end of the input, so a line that stops where a token should be
      // gets the EOF message.
      return next == '\0' ? c_.fail("EOF while parsing a value") : c_.fail("expected a token");
    }
    // The counts cover the decoded bytes, not the JSON text, to match state_token_bytes on the
    // writing side.
    token_bytes += out.size();
    longest = std::max<uint64_t>(longest, out.size());
    return true;
  }

  // Upper-case digits return -1 and so are refused; the writer only emits lower case.
  static int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  Cursor& c_;
  const StateLimits& limits_;
  const HeaderCounts& counts_;
  // The snapshot is filled in place. On failure it may hold partly read entries, and the caller
  // then returns only the error.
  MinerSnapshot& s_;
  std::string key_, hex_, tok_, bytes_, word_;
  std::vector<size_t> ends_;
};

// The typed header (`HeaderJson` with `MinerJson` and `CountsJson`).
bool read_header(Cursor& c, std::string& kind, StateHeader& h, MinerSnapshot& s, HeaderCounts& counts) {
  // Every one of the ten names must appear exactly once, in any order. `miner` and `counts` are
  // nested records of four members each. `kind` is only read here, and the caller judges it.
  static constexpr std::array<std::string_view, 10> kNames = {
      "kind", "schema_version", "algo_version", "contract", "tessera_version",
      "config_hash", "masks", "format", "miner", "counts"};
  static constexpr std::array<std::string_view, 4> kMiner = {"depth", "threshold_micro", "max_children",
                                                             "max_templates"};
  static constexpr std::array<std::string_view, 4> kCounts = {"nodes", "clusters", "overflow", "token_bytes"};
  const bool ok = c.record(kNames, [&](size_t i) {
    switch (i) {
      case 0: return c.string(kind);
      case 1: return c.u32(h.schema_version);
      case 2: return c.u32(h.algo_version);
      case 3: return c.u32(h.contract);
      case 4: return c.string(h.tessera_version);
      case 5: return c.string(h.config_hash);
      case 6: return c.string(h.masks);
      case 7: return c.string(h.format);
      case 8: {
        // The pointer order must match kMiner, since the nested record hands each field's index to
        // `fields[k]`.
        uint64_t* fields[] = {&s.depth, &s.threshold_micro, &s.max_children, &s.max_templates};
        return c.record(kMiner, [&](size_t k) { return c.u64(*fields[k]); });
      }
      default: {
        uint64_t* fields[] = {&counts.nodes, &counts.clusters, &counts.overflow, &counts.token_bytes};
        return c.record(kCounts, [&](size_t k) { return c.u64(*fields[k]); });
      }
    }
  });
  // Trailing content after the header object fails, just as it does for the body.
  return ok && c.finish();
}

// First look at the header: a generic JSON value, of which only `kind` and
// `schema_version` matter. Returns the error to report, if any.
std::optional<EngineError> screen_header(std::string_view line) {
  // This scan is lenient about member names, so a foreign or newer header can still be judged.
  // Only a string value of `kind` and a numeric value of `schema_version` are kept, and for a
  // repeated member the last one wins.
  Cursor c(line);
  std::optional<std::string> kind;
  std::optional<std::string_view> schema;
  bool object = false;
  if (c.peek() == '{') {
    object = true;
    c.expect('{');
    if (!c.eat('}')) {
      std::string key, value;
      do {
        if (!c.string(key) || !c.expect(':')) return damaged(c.error());
        const char next = c.peek();
        if (key == "kind") {
          // A later `kind` that is not a string clears an earlier one, so the header is then
          // judged as not a state file.
          kind.reset();
          if (next == '"') {
            if (!c.string(value)) return damaged(c.error());
            kind = value;
            // In a do-while, `continue` jumps to the `eat(',')` condition, so the string value is
            // not skipped a second time.
            continue;
          }
        }
        std::string_view number;
        if (!c.skip(&number)) return damaged(c.error());
        // skip leaves `number` empty for non-numbers, so a string or object `schema_version`
        // counts as missing.
        if (key == "schema_version") schema = number.empty() ? std::nullopt : std::optional(number);
      } while (c.eat(','));
      if (!c.expect('}')) return damaged(c.error());
    }
  } else if (!c.skip()) {
    return damaged(c.error());
  }
  if (!c.finish()) return damaged(c.error());
  // Broken JSON is reported first, then a value that is not a state header, and only then the
  // schema version.
  if (!object || kind != "tessera-state") return EngineError::state(state_not_state());
  // Only plain digits pass, so "-1", "2.0" and "1e3" all count as having no schema version.
  const bool integer = schema && std::all_of(schema->begin(), schema->end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  if (!integer) return damaged("the header has no schema version");
  uint64_t v = 0;
  // Accumulation saturates at UINT32_MAX, so a long run of digits cannot wrap. For example,
  // "99999999999" becomes 4294967295 and is reported as a newer schema version.
  for (char ch : *schema) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(ch - '0'), UINT32_MAX);
  if (v > kStateSchemaVersion) return EngineError::state(state_schema_version(v));
  return std::nullopt;
}

// For example, (5, "nodes", 4) gives "5 nodes, at most 4".
std::string limit_text(uint64_t n, const char* what, uint64_t limit) {
  return std::to_string(n) + " " + what + ", at most " + std::to_string(limit);
}

}  // namespace

// Checks nodes, then templates, then token bytes, and reports only the first one over its limit.
std::optional<EngineError> check_state_counts(uint64_t nodes, uint64_t clusters, uint64_t overflow,
                                              uint64_t token_bytes, const StateLimits& limits) {
  if (nodes > limits.nodes) return over_limit(limit_text(nodes, "nodes", limits.nodes));
  // A wrapped sum is treated as UINT64_MAX. For example, clusters UINT64_MAX and overflow 1 wrap
  // to 0, which is below clusters, so the total becomes UINT64_MAX instead of passing as 0.
  const uint64_t templates = clusters + overflow < clusters ? UINT64_MAX : clusters + overflow;
  if (templates > limits.templates) return over_limit(limit_text(templates, "templates", limits.templates));
  if (token_bytes > limits.token_bytes)
    return over_limit(limit_text(token_bytes, "bytes of tokens", limits.token_bytes));
  return std::nullopt;
}


// Schema 2 requires ranks and schema 1 forbids them. Whenever ranks are present there must be one
// per cluster template; overflow templates are not counted.
std::optional<EngineError> check_state_recency(const MinerSnapshot& s, uint32_t schema_version) {
  // Version 3 files say whether they hold ranks by themselves.
  if (!s.recency && schema_version == 2) return damaged("a file of schema version 2 has no recency ranks");
  if (s.recency && schema_version < 2) return damaged("recency ranks in a file of schema version 1");
  if (s.recency && s.recency->size() != s.templates.size())
    return damaged("the recency ranks are not one for every template");
  return std::nullopt;
}

// Links are refused below schema 4; at schema 4 and above they are optional.
std::optional<EngineError> check_state_links(const MinerSnapshot& s, uint32_t schema_version) {
  if (!s.links.empty() && schema_version < 4)
    return damaged("links in a file of schema version " + std::to_string(schema_version));
  return std::nullopt;
}

// The checks run in a fixed order: header length, screening, three-line layout, checksum, typed
// header, header text lengths, counts against limits, body, version rules, count equality and
// longest token.
Result<LoadedState> read_json_state(std::string_view bytes, const StateLimits& limits) {
  // With no line feed, find gives npos and the whole input is screened. A foreign file is then
  // refused as such before the line layout is checked.
  const size_t first_lf = bytes.find('\n');
  const std::string_view header_line = bytes.substr(0, first_lf);
  if (header_line.size() > kHeaderLineMax) return damaged("the header line is longer than 64 KiB");
  if (auto e = screen_header(header_line)) return std::move(*e);

  // Exactly three lines, each ended by a line feed.
  size_t lf[3];
  size_t from = 0;
  for (size_t i = 0; i < 3; ++i) {
    const void* hit = from < bytes.size() ? std::memchr(bytes.data() + from, '\n', bytes.size() - from) : nullptr;
    if (!hit) return damaged("a JSON state file has three lines: the header, the body and the checksum");
    lf[i] = static_cast<size_t>(static_cast<const char*>(hit) - bytes.data());
    from = lf[i] + 1;
  }
  // The third line feed must be the last byte. For example, "H\nB\nT\n" gives line feeds at 1, 3
  // and 5, and the size is 6.
  if (lf[2] + 1 != bytes.size())
    return damaged("a JSON state file has three lines: the header, the body and the checksum");
  const std::string_view body_line = bytes.substr(lf[0] + 1, lf[1] - lf[0] - 1);
  const std::string_view trailer_line = bytes.substr(lf[1] + 1, lf[2] - lf[1] - 1);

  std::string digest;
  {
    Cursor c(trailer_line);
    static constexpr std::array<std::string_view, 1> kNames = {"sha256"};
    // The trailer must be exactly {"sha256":"..."}; the field index is ignored because there is
    // only one name.
    if (!c.record(kNames, [&](size_t) { return c.string(digest); }) || !c.finish()) return damaged(c.error());
  }
  // The digest covers the header and body lines including both line feeds, as on the writing side.
  // The text must match exactly, so an upper-case digest fails here.
  if (sha256_hex(bytes.substr(0, lf[1] + 1)) != digest) return EngineError::state(state_checksum());

  LoadedState out;
  HeaderCounts counts;
  {
    Cursor c(header_line);
    std::string kind;
    // The typed read re-checks `kind` and the schema version; its own parse, not the screening,
    // fills `out.header`.
    if (!read_header(c, kind, out.header, out.snapshot, counts)) return damaged(c.error());
    if (kind != "tessera-state") return EngineError::state(state_not_state());
    if (out.header.schema_version > kStateSchemaVersion)
      return EngineError::state(state_schema_version(out.header.schema_version));
    // These flags must be set before the body is read, because cluster() chooses its member names
    // from them.
    out.snapshot.separators = holds_separators(out.header.schema_version);
    out.snapshot.affixes = holds_affixes(out.header.schema_version);
  }
  const std::pair<const char*, const std::string*> texts[] = {{"tessera_version", &out.header.tessera_version},
                                                              {"config_hash", &out.header.config_hash},
                                                              {"masks", &out.header.masks},
                                                              {"format", &out.header.format}};
  for (const auto& [name, text] : texts)
    if (text->size() > kHeaderTextMax)
      return over_limit(std::string(name) + " is longer than " + std::to_string(kHeaderTextMax) + " bytes");
  // The claimed counts are compared with the limits before any body array is read or reserved.
  if (auto e = check_state_counts(counts.nodes, counts.clusters, counts.overflow, counts.token_bytes, limits))
    return std::move(*e);

  Cursor c(body_line);
  BodyReader body(c, limits, counts, out.snapshot);
  // cursor_error turns an exceeded array limit into OverLimit; any other cursor error becomes
  // Damaged.
  if (!body.read()) return cursor_error(c);

  if (auto e = check_state_recency(out.snapshot, out.header.schema_version)) return std::move(*e);
  if (auto e = check_state_links(out.snapshot, out.header.schema_version)) return std::move(*e);
  const MinerSnapshot& s = out.snapshot;
  // Recency ranks and links have no header count, so only these four figures are compared.
  if (s.nodes.size() != counts.nodes || s.templates.size() != counts.clusters ||
      s.overflow.size() != counts.overflow || body.token_bytes != counts.token_bytes)
    return damaged("the counts in the header are not the counts of the body");
  if (body.longest > limits.token_length)
    return over_limit("a token of " + std::to_string(body.longest) + " bytes, at most " +
                      std::to_string(limits.token_length));
  return out;
}

}  // namespace tessera
