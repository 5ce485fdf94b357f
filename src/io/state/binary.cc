// The binary state file: LEB128 varints, length-prefixed raw bytes, a raw SHA-256
// digest at the end. The reader trusts no count: every count is checked against its
// limit and against the bytes left before anything is reserved or read, so a hostile
// file can neither read out of bounds nor make the reader allocate more than the
// bytes present justify.
#include <algorithm>
#include <cstring>

#include "io/state/checks.hpp"
#include "io/state/codec.hpp"

namespace tessera {
namespace {

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; a 64-bit
// value takes at most ten bytes. Example: 300 is written AC 02, that is 0x80 | 0x2C, then 300 >> 7
// = 2.
void put_varint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

template <class T>
void put_fixed(std::string& out, T v) {
  // Little-endian. Widening to uint64_t first keeps a signed value's bits, so an int64_t of -1
  // writes eight FF bytes.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
}

void put_bytes(std::string& out, std::string_view b) {
  // Read back by BinaryReader::token, which holds the length to the token limit and to the
  // header's token byte total.
  put_varint(out, b.size());
  out.append(b);
}

void put_tokens(std::string& out, const TokenSeq& tokens) {
  // An empty sequence is the single byte 00.
  put_varint(out, tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) put_bytes(out, tokens[i]);
}

// Version 4: a count (0, or one per token), then per position the flags byte (see
// affix_flags), the shortest word, the prefix and the suffix.
void put_affixes(std::string& out, const Affixes& a) {
  // Each word is stored split at f.prefix, the rest of the word being the suffix, so on reading
  // f.suffix becomes the length of that rest and the word is rebuilt as prefix plus suffix.
  // Example: "abcdef" with prefix 2 writes "ab" and "cdef".
  put_varint(out, a.facts.size());
  for (size_t i = 0; i < a.facts.size(); ++i) {
    const AffixFacts& f = a.facts[i];
    const std::string_view w = a.words[i];
    out.push_back(static_cast<char>(affix_flags(f)));
    put_varint(out, f.shortest);
    put_bytes(out, w.substr(0, f.prefix));
    put_bytes(out, w.substr(f.prefix));
  }
}

// A template record; from version 3 its separators follow, as a count and the gaps,
// and in version 4 its affixes.
void put_template(std::string& out, const SnapshotTemplate& t, bool separators, bool affixes) {
  // Field order must match BinaryReader::templ. first and last go as fixed eight bytes; as a
  // varint, a negative value's bits would take the full ten.
  put_tokens(out, t.tokens);
  put_varint(out, t.count);
  put_fixed<uint64_t>(out, static_cast<uint64_t>(t.first));
  put_fixed<uint64_t>(out, static_cast<uint64_t>(t.last));
  for (uint64_t l : t.levels.n) put_varint(out, l);
  if (separators) put_tokens(out, t.gaps);
  if (affixes) put_affixes(out, t.affixes);
}

EngineError damaged(std::string_view detail) { return EngineError::state(state_damaged(detail)); }
EngineError over_limit(std::string_view detail) { return EngineError::state(state_over_limit(detail)); }

// A reader over the payload; every read checks the bytes left.
class Reader {
 public:
  // Reads only move p_ toward end_. The range excludes the eight magic bytes and the trailing
  // digest.
  Reader(const char* p, const char* end) : p_(p), end_(end) {}

  size_t left() const { return static_cast<size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }

  // Reads at most ten bytes. On the tenth only bit 63 is left, so a tenth byte above 1 or with its
  // continuation bit is damage; this also keeps every shift below 64. Example: AC 02 gives 0x2C |
  // 2 << 7 = 300.
  Result<uint64_t> varint() {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return ends();
      const uint8_t b = static_cast<uint8_t>(*p_++);
      if (i == 9 && (b & 0x80)) return damaged("a number is too long");
      if (i == 9 && b > 1) return damaged("a number does not fit 64 bits");
      v |= uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return v;  // not reached: the tenth byte ends the number or fails above
  }
  Result<uint32_t> varint32(const char* too_big) {
    // Node ids, template ids, ranks and word lengths are 32-bit values in the snapshot; `too_big`
    // is the message naming what did not fit.
    TESSERA_TRY_ASSIGN(const uint64_t v, varint());
    if (v > UINT32_MAX) return damaged(too_big);
    return static_cast<uint32_t>(v);
  }
  template <class T>
  Result<T> fixed() {
    // Little-endian, assembled in 64 bits and then narrowed, so the eight bytes of -1 come back as
    // an int64_t of -1.
    if (left() < sizeof(T)) return ends();
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t{static_cast<uint8_t>(p_[i])} << (8 * i);
    p_ += sizeof(T);
    return static_cast<T>(v);
  }
  // A count of items that each take at least `min_bytes`: at most `limit`, and no more
  // than the bytes left can hold.
  Result<uint64_t> count(const char* noun, uint64_t limit, size_t min_bytes) {
    TESSERA_TRY_ASSIGN(const uint64_t n, varint());
    TESSERA_TRY(bounded(n, noun, limit, min_bytes));
    return n;
  }
  Status bounded(uint64_t n, const char* noun, uint64_t limit, size_t min_bytes) const {
    // The limit is tested first, so an oversized count is OverLimit, not Damaged. Example: with
    // 100 bytes left and min_bytes 24, a count of 5 fails since 100 / 24 = 4. min_bytes must be
    // positive; every caller passes at least 1.
    if (n > limit)
      return over_limit(std::string(noun) + ": " + std::to_string(n) + ", at most " + std::to_string(limit));
    if (n > left() / min_bytes)
      return damaged(std::string(noun) + ": the file is too short for " + std::to_string(n) + " items");
    return {};
  }
  std::string_view take(size_t n) {  // n <= left()
    // The view points into the caller's bytes and lives only as long as they do.
    std::string_view out(p_, n);
    p_ += n;
    return out;
  }

 private:
  static EngineError ends() { return damaged("the file ends in the middle of a value"); }
  const char* p_;
  const char* end_;
};

// Reads the records that hold tokens, totalling every token read: token_bytes is held within the
// header's total while reading and compared with it at the end, and longest is the largest token
// seen.
class BinaryReader {
 public:
  BinaryReader(Reader& r, const StateLimits& limits, uint64_t header_token_bytes)
      : r_(r), limits_(limits), header_token_bytes_(header_token_bytes) {}

  Result<std::string_view> token() {
    TESSERA_TRY_ASSIGN(const uint64_t n, r_.count("a token", limits_.token_length, 1));
    // Cannot wrap, because token_bytes never passes header_token_bytes_. Example: header 10, 7
    // read, a token of 4 fails since 4 > 3.
    if (n > header_token_bytes_ - token_bytes) return damaged("the tokens are longer than the header says");
    token_bytes += n;
    longest = std::max(longest, n);
    return r_.take(static_cast<size_t>(n));
  }

  Status templ(SnapshotTemplate& t, bool separators, bool affixes) {
    TESSERA_TRY(tokens(t.tokens, "tokens of a template"));
    TESSERA_TRY_ASSIGN(t.count, r_.varint());
    TESSERA_TRY_ASSIGN(t.first, r_.fixed<int64_t>());
    TESSERA_TRY_ASSIGN(t.last, r_.fixed<int64_t>());
    for (uint64_t& l : t.levels.n) {
      TESSERA_TRY_ASSIGN(l, r_.varint());
    }
    if (separators) TESSERA_TRY(tokens(t.gaps, "separators of a template"));
    if (affixes) TESSERA_TRY(affix_list(t.affixes));
    return {};
  }

  // Each position takes at least its flags, its shortest word and two lengths.
  Status affix_list(Affixes& out) {
    // The count is bounded by the limit on all token bytes. A position whose flags fail is left
    // half filled, but the error drops the whole result; word is reused so only its capacity
    // grows.
    TESSERA_TRY_ASSIGN(const uint64_t n, r_.count("affixes of a template", limits_.token_bytes, 4));
    out.facts.reserve(static_cast<size_t>(n));
    std::string word;
    for (uint64_t i = 0; i < n; ++i) {
      TESSERA_TRY_ASSIGN(const uint8_t flags, r_.fixed<uint8_t>());
      TESSERA_TRY_ASSIGN(const uint32_t shortest, r_.varint32("a word length does not fit 32 bits"));
      AffixFacts& f = out.facts.emplace_back();
      if (!affix_of_flags(flags, shortest, f)) return damaged("an affix has unknown flags");
      TESSERA_TRY_ASSIGN(const std::string_view prefix, token());
      TESSERA_TRY_ASSIGN(const std::string_view suffix, token());
      f.prefix = static_cast<uint32_t>(prefix.size());
      f.suffix = static_cast<uint32_t>(suffix.size());
      word.assign(prefix);
      word.append(suffix);
      out.words.push(word);
    }
    return {};
  }

  Status tokens(TokenSeq& out, const char* noun) {
    // Tokens are gathered as views first, so out can be reserved once with the exact count and
    // byte total before any is pushed. scratch_ is shared by all calls; no call here nests in
    // another.
    TESSERA_TRY_ASSIGN(const uint64_t n, r_.count(noun, limits_.token_bytes, 1));
    std::vector<std::string_view>& toks = scratch_;
    toks.clear();
    size_t bytes = 0;
    for (uint64_t i = 0; i < n; ++i) {
      TESSERA_TRY_ASSIGN(const std::string_view tok, token());
      toks.push_back(tok);
      bytes += tok.size();
    }
    out.reserve(toks.size(), bytes);
    for (std::string_view tok : toks) out.push(tok);
    return {};
  }

  // Read by read_binary_state after the load.
  uint64_t token_bytes = 0;
  uint64_t longest = 0;

 private:
  Reader& r_;
  const StateLimits& limits_;
  uint64_t header_token_bytes_;
  std::vector<std::string_view> scratch_;
};

// Smallest encodings, for the counts the bytes left must be able to hold: a node is a
// child count and a template count; a template record a token count, a record count,
// two i64 and six level counts; an overflow entry one more byte for its key.
constexpr size_t kMinNode = 2;
// 1 + 1 + 16 + 6 = 24 bytes: no tokens, a one-byte record count and every level zero. Separators
// and affixes only add bytes, so 24 stays a lower bound; an overflow entry needs 25.
constexpr size_t kMinTemplate = 1 + 1 + 16 + 6;
constexpr size_t kMinOverflow = kMinTemplate + 1;

}  // namespace

// Hashes only from `start`, so `out` may already hold other bytes. Order: magic, schema, algo and
// contract versions, four header texts, eight counts, roots, nodes, templates, overflow, recency,
// links, digest.
void write_binary_state(const MinerSnapshot& s, const StateHeader& header, std::string& out) {
  const size_t start = out.size();
  const uint64_t token_bytes = state_token_bytes(s);
  // An estimate only: too small costs regrowth, not correctness.
  out.reserve(out.size() + 128 + token_bytes * 9 / 8 + s.templates.size() * 48 + s.nodes.size() * 8);

  out.append(kBinaryMagic);
  put_fixed<uint16_t>(out, static_cast<uint16_t>(schema_version_of(s)));
  put_fixed<uint32_t>(out, kStateAlgoVersion);
  put_fixed<uint32_t>(out, kStateContract);
  put_bytes(out, header.tessera_version);
  put_bytes(out, header.config_hash);
  put_bytes(out, header.masks);
  put_bytes(out, header.format);
  // token_bytes must cover every token the loops below write, since the reader compares its own
  // total with it exactly.
  for (uint64_t v : {s.depth, s.threshold_micro, s.max_children, s.max_templates,
                     static_cast<uint64_t>(s.nodes.size()), static_cast<uint64_t>(s.templates.size()),
                     static_cast<uint64_t>(s.overflow.size()), token_bytes})
    put_varint(out, v);
  put_varint(out, s.roots.size());
  for (const auto& [n, node] : s.roots) {
    put_varint(out, n);
    put_varint(out, node);
  }
  for (const SnapshotNode& node : s.nodes) {
    put_varint(out, node.children.size());
    for (const auto& [key, child] : node.children) {
      put_bytes(out, key);
      put_varint(out, child);
    }
    put_varint(out, node.templates.size());
    for (TemplateId id : node.templates) put_varint(out, id);
  }
  const uint32_t version = schema_version_of(s);
  const bool separators = holds_separators(version);
  const bool affixes = holds_affixes(version);
  for (const SnapshotTemplate& t : s.templates) put_template(out, t, separators, affixes);
  for (const auto& [n, t] : s.overflow) {
    put_varint(out, n);
    put_template(out, t, separators, affixes);
  }
  // Versions 3 and 4 say whether ranks follow; versions 1 and 2 say it by their number.
  if (separators) out.push_back(s.recency ? 1 : 0);
  // The reader reads exactly one rank per template, so the recency vector must hold template_count
  // ranks to read back.
  if (s.recency)
    for (uint32_t rank : *s.recency) put_varint(out, rank);
  // Version 4: the links, as a count and (template, the template it counts for) pairs.
  if (version >= 4) {
    put_varint(out, s.links.size());
    for (const auto& [from, to] : s.links) {
      put_varint(out, from);
      put_varint(out, to);
    }
  }
  unsigned char digest[32];
  // Covers everything from the magic through the last value; the reader hashes all but the final
  // 32 bytes to check it.
  sha256_raw(std::string_view(out).substr(start), digest);
  out.append(reinterpret_cast<const char*>(digest), 32);
}

// The magic is skipped, not compared: the caller must have matched it. The schema is checked
// before the length, so a newer file gets the schema message even when short; the digest is
// checked next, so no damaged byte is parsed; then every field in write order, and last the totals
// gathered.
Result<LoadedState> read_binary_state(std::string_view bytes, const StateLimits& limits) {
  if (bytes.size() < 10) return damaged("the file is too short");
  const uint16_t schema = static_cast<uint16_t>(static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8);
  if (schema > kStateSchemaVersion) return EngineError::state(state_schema_version(schema));
  // 42 is the 8 magic bytes, the 2 version bytes and the 32-byte digest.
  if (bytes.size() < 42) return damaged("the file is too short");
  unsigned char digest[32];
  sha256_raw(bytes.substr(0, bytes.size() - 32), digest);
  if (std::memcmp(digest, bytes.data() + bytes.size() - 32, 32) != 0) return EngineError::state(state_checksum());

  Reader r(bytes.data() + 8, bytes.data() + bytes.size() - 32);
  LoadedState out;
  StateHeader& h = out.header;
  MinerSnapshot& s = out.snapshot;
  TESSERA_TRY_ASSIGN(const uint16_t version, r.fixed<uint16_t>());
  h.schema_version = version;
  s.separators = holds_separators(version);
  s.affixes = holds_affixes(version);
  TESSERA_TRY_ASSIGN(h.algo_version, r.fixed<uint32_t>());
  TESSERA_TRY_ASSIGN(h.contract, r.fixed<uint32_t>());
  for (std::string* text : {&h.tessera_version, &h.config_hash, &h.masks, &h.format}) {
    TESSERA_TRY_ASSIGN(const uint64_t n, r.count("a header text", kHeaderTextMax, 1));
    text->assign(r.take(static_cast<size_t>(n)));
  }
  uint64_t node_count, template_count, overflow_count, token_bytes;
  for (uint64_t* v : {&s.depth, &s.threshold_micro, &s.max_children, &s.max_templates, &node_count,
                      &template_count, &overflow_count, &token_bytes}) {
    TESSERA_TRY_ASSIGN(*v, r.varint());
  }
  // The counts are held to the limits before any reserve uses them.
  if (auto e = check_state_counts(node_count, template_count, overflow_count, token_bytes, limits))
    return std::move(*e);

  // Each root takes at least two bytes: a key and a node id.
  TESSERA_TRY_ASSIGN(const uint64_t root_count, r.count("roots", limits.nodes, 2));
  s.roots.reserve(static_cast<size_t>(root_count));
  for (uint64_t i = 0; i < root_count; ++i) {
    TESSERA_TRY_ASSIGN(const uint64_t key, r.varint());
    TESSERA_TRY_ASSIGN(const uint32_t node, r.varint32("a node id does not fit 32 bits"));
    s.roots.emplace_back(key, node);
  }

  BinaryReader br(r, limits, token_bytes);
  // Tested once the reader is at the nodes, so the bytes left are those the nodes and all that
  // follows must share.
  TESSERA_TRY(r.bounded(node_count, "nodes", limits.nodes, kMinNode));
  s.nodes.reserve(static_cast<size_t>(node_count));
  for (uint64_t i = 0; i < node_count; ++i) {
    SnapshotNode& node = s.nodes.emplace_back();
    TESSERA_TRY_ASSIGN(const uint64_t children, r.count("children of a node", limits.nodes, 2));
    node.children.reserve(static_cast<size_t>(children));
    for (uint64_t c = 0; c < children; ++c) {
      TESSERA_TRY_ASSIGN(const std::string_view key, br.token());
      TESSERA_TRY_ASSIGN(const uint32_t child, r.varint32("a node id does not fit 32 bits"));
      node.children.emplace_back(std::string(key), child);
    }
    TESSERA_TRY_ASSIGN(const uint64_t leaf, r.count("templates of a leaf", limits.templates, 1));
    node.templates.reserve(static_cast<size_t>(leaf));
    for (uint64_t k = 0; k < leaf; ++k) {
      TESSERA_TRY_ASSIGN(const uint32_t id, r.varint32("a template id does not fit 32 bits"));
      node.templates.push_back(id);
    }
  }
  TESSERA_TRY(r.bounded(template_count, "templates", limits.templates, kMinTemplate));
  s.templates.reserve(static_cast<size_t>(template_count));
  for (uint64_t i = 0; i < template_count; ++i) TESSERA_TRY(br.templ(s.templates.emplace_back(), s.separators, s.affixes));
  TESSERA_TRY(r.bounded(overflow_count, "overflow templates", limits.templates, kMinOverflow));
  s.overflow.reserve(static_cast<size_t>(overflow_count));
  for (uint64_t i = 0; i < overflow_count; ++i) {
    auto& entry = s.overflow.emplace_back();
    TESSERA_TRY_ASSIGN(entry.first, r.varint());
    TESSERA_TRY(br.templ(entry.second, s.separators, s.affixes));
  }
  // Version 1 never has ranks, version 2 always, versions 3 and 4 say so with a flag byte.
  bool ranked = h.schema_version == 2;
  if (h.schema_version >= 3) {
    TESSERA_TRY_ASSIGN(const uint8_t flag, r.fixed<uint8_t>());
    if (flag > 1) return damaged("the recency flag is neither 0 nor 1");
    ranked = flag == 1;
  }
  if (ranked) {
    auto& ranks = s.recency.emplace();
    // Each rank takes at least one byte, so the reserve never exceeds the bytes left.
    ranks.reserve(static_cast<size_t>(std::min<uint64_t>(template_count, r.left())));
    for (uint64_t i = 0; i < template_count; ++i) {
      TESSERA_TRY_ASSIGN(const uint32_t rank, r.varint32("a recency rank does not fit 32 bits"));
      ranks.push_back(rank);
    }
  }
  if (h.schema_version >= 4) {
    TESSERA_TRY_ASSIGN(const uint64_t links, r.count("links", limits.templates, 2));
    s.links.reserve(static_cast<size_t>(links));
    for (uint64_t i = 0; i < links; ++i) {
      auto& link = s.links.emplace_back();
      TESSERA_TRY_ASSIGN(link.first, r.varint32("a template id does not fit 32 bits"));
      TESSERA_TRY_ASSIGN(link.second, r.varint32("a template id does not fit 32 bits"));
    }
  }
  // The payload must be used up exactly; the token total must then match, since token() only kept
  // it from going over.
  if (!r.at_end()) return damaged("bytes after the last value");
  if (br.token_bytes != token_bytes) return damaged("the tokens are shorter than the header says");
  // Both checks need the whole snapshot, so they come after the last field.
  if (auto e = check_state_recency(s, h.schema_version)) return std::move(*e);
  if (auto e = check_state_links(s, h.schema_version)) return std::move(*e);
  if (br.longest > limits.token_length)
    return over_limit("a token of " + std::to_string(br.longest) + " bytes, at most " +
                      std::to_string(limits.token_length));
  return out;
}

}  // namespace tessera
