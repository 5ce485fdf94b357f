// The JSON state file writer: three compact lines (header, body, checksum trailer) in
// one growing buffer. Strings are escaped byte by byte with a fast path for runs of
// plain bytes; tokens that are not valid UTF-8 are written as {"hex":"..."}.
#include <charconv>
#include <cstring>

#include <openssl/evp.h>

#include "core/utf8.hpp"
#include "io/state/codec.hpp"

namespace tessera {
namespace {

// Lower case only, because the reader's nibble refuses upper-case digits.
constexpr char kHexDigits[] = "0123456789abcdef";

inline void put_u64(std::string& out, uint64_t v) {
  // 24 bytes hold the longest result, 20 characters for UINT64_MAX or INT64_MIN, so `r.ptr` is
  // used without checking `r.ec`.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}
inline void put_i64(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

// Writes the items of a range separated by commas, each by `put_one`; the brackets are
// the caller's, since most lists open inside a longer literal.
template <class Range, class PutOne>
void put_list(std::string& out, const Range& items, PutOne&& put_one) {
  // Inserts a comma before every item except the first, so an empty range writes nothing.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    put_one(item);
  }
}

// Bytes 0x80 and above are plain, so valid UTF-8 is copied raw rather than escaped.
inline bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

void put_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && plain(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

// A cheap pure-ASCII test that spares the full UTF-8 check for most tokens.
inline bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Valid UTF-8 is written as a string. Anything else becomes two hex digits per byte (0xFF as
// "ff"), which the reader's token() decodes back to the same bytes.
void put_token(std::string& out, std::string_view token) {
  if (ascii(token) || is_utf8(token)) {
    put_string(out, token);
    return;
  }
  out.append("{\"hex\":\"");
  for (unsigned char c : token) {
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 15]);
  }
  out.append("\"}");
}

void put_tokens(std::string& out, const TokenSeq& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.push_back(',');
    put_token(out, tokens[i]);
  }
}

// Version 4: per position [flags, shortest, prefix, suffix] (see affix_flags), or no
// position at all when nothing is known.
void put_affixes(std::string& out, const Affixes& a) {
  // The leading comma is there because this member always follows `h` (and `g`).
  out.append(",\"a\":[");
  for (size_t i = 0; i < a.facts.size(); ++i) {
    const AffixFacts& f = a.facts[i];
    const std::string_view w = a.words[i];
    if (i) out.push_back(',');
    out.push_back('[');
    put_u64(out, affix_flags(f));
    out.push_back(',');
    put_u64(out, f.shortest);
    out.push_back(',');
    // The word is split at `f.prefix`, and the rest becomes the suffix; the reader joins them back
    // and records both lengths.
    put_token(out, w.substr(0, f.prefix));
    out.push_back(',');
    put_token(out, w.substr(f.prefix));
    out.push_back(']');
  }
  out.push_back(']');
}

// Members are written as t, h, then g and a when the schema version holds them. This must match
// the name set the reader picks from the same version.
void put_template(std::string& out, const SnapshotTemplate& t, bool separators, bool affixes) {
  out.append("{\"t\":[");
  put_tokens(out, t.tokens);
  out.append("],\"h\":[");
  put_u64(out, t.count);
  out.push_back(',');
  put_i64(out, t.first);
  out.push_back(',');
  put_i64(out, t.last);
  out.append(",[");
  put_list(out, t.levels.n, [&](uint64_t n) { put_u64(out, n); });
  out.append("]]");
  if (separators) {
    out.append(",\"g\":[");
    put_tokens(out, t.gaps);
    out.push_back(']');
  }
  if (affixes) put_affixes(out, t.affixes);
  out.push_back('}');
}

// Writes the comma before the name, so it serves for every member after the first.
void put_member(std::string& out, const char* name) {
  out.push_back(',');
  out.push_back('"');
  out.append(name);
  out.append("\":");
}

}  // namespace

void sha256_raw(std::string_view bytes, unsigned char out[32]) {
  unsigned int len = 0;
  // Digesting memory cannot fail short of memory exhaustion; a zeroed digest then
  // makes the file fail its own check rather than pass it.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr) != 1) std::memset(out, 0, 32);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[32];
  sha256_raw(bytes, d);
  // Each digest byte becomes two lower-case digits, giving 64 characters, which is the form the
  // reader compares against.
  std::string hex(64, '0');
  for (size_t i = 0; i < 32; ++i) {
    hex[2 * i] = kHexDigits[d[i] >> 4];
    hex[2 * i + 1] = kHexDigits[d[i] & 15];
  }
  return hex;
}

// This must equal the reader's sum from token(): child keys, template tokens, and gaps and affix
// words only when the schema version holds them. Overflow templates are included; roots, recency
// and links carry no tokens.
uint64_t state_token_bytes(const MinerSnapshot& s) {
  uint64_t token_bytes = 0;
  for (const SnapshotNode& node : s.nodes)
    for (const auto& [key, child] : node.children) token_bytes += key.size();
  const auto add = [&](const SnapshotTemplate& t) {
    token_bytes += t.tokens.byte_size();
    if (holds_separators(schema_version_of(s))) token_bytes += t.gaps.byte_size();
    if (holds_affixes(schema_version_of(s))) token_bytes += t.affixes.words.byte_size();
  };
  for (const SnapshotTemplate& t : s.templates) add(t);
  for (const auto& [n, t] : s.overflow) add(t);
  return token_bytes;
}

void write_json_state(const MinerSnapshot& s, const StateHeader& header, std::string& out) {
  // `out` may already hold data, so the digest covers only what this call appends.
  const size_t start = out.size();
  const uint64_t token_bytes = state_token_bytes(s);
  // A rough size so that the buffer grows a few times at most.
  out.reserve(out.size() + 256 + token_bytes * 5 / 4 + s.templates.size() * 64 + s.nodes.size() * 24);

  // The reader accepts these members in any order but requires all ten, each once.
  out.append("{\"kind\":\"tessera-state\"");
  put_member(out, "schema_version");
  put_u64(out, schema_version_of(s));
  put_member(out, "algo_version");
  put_u64(out, kStateAlgoVersion);
  put_member(out, "contract");
  put_u64(out, kStateContract);
  put_member(out, "tessera_version");
  put_string(out, header.tessera_version);
  put_member(out, "config_hash");
  put_string(out, header.config_hash);
  put_member(out, "masks");
  put_string(out, header.masks);
  put_member(out, "format");
  put_string(out, header.format);
  out.append(",\"miner\":{\"depth\":");
  put_u64(out, s.depth);
  put_member(out, "threshold_micro");
  put_u64(out, s.threshold_micro);
  put_member(out, "max_children");
  put_u64(out, s.max_children);
  put_member(out, "max_templates");
  put_u64(out, s.max_templates);
  out.append("}");
  out.append(",\"counts\":{\"nodes\":");
  put_u64(out, s.nodes.size());
  put_member(out, "clusters");
  put_u64(out, s.templates.size());
  put_member(out, "overflow");
  put_u64(out, s.overflow.size());
  put_member(out, "token_bytes");
  put_u64(out, token_bytes);
  // Closes `counts` and then the header object; the line feed ends the first line.
  out.append("}}\n");

  const auto u64 = [&](uint64_t v) { put_u64(out, v); };
  // A two-element array [first, second], each written by its own writer.
  const auto pair = [&](const auto& first, const auto& second, auto&& put_first, auto&& put_second) {
    out.push_back('[');
    put_first(first);
    out.push_back(',');
    put_second(second);
    out.push_back(']');
  };
  const auto token = [&](std::string_view t) { put_token(out, t); };
  // Taken from the same schema_version_of(s) that is written in the header, so the reader picks
  // matching member names.
  const bool separators = holds_separators(schema_version_of(s));
  const bool affixes = holds_affixes(schema_version_of(s));
  const auto cluster = [&](const SnapshotTemplate& t) { put_template(out, t, separators, affixes); };

  out.append("{\"nodes\":[");
  put_list(out, s.nodes, [&](const SnapshotNode& node) {
    out.append("{\"c\":[");
    put_list(out, node.children, [&](const auto& child) { pair(child.first, child.second, token, u64); });
    out.append("],\"k\":[");
    put_list(out, node.templates, u64);
    out.append("]}");
  });
  out.append("],\"roots\":[");
  put_list(out, s.roots, [&](const auto& root) { pair(root.first, root.second, u64, u64); });
  out.append("],\"clusters\":[");
  put_list(out, s.templates, cluster);
  out.append("],\"overflow\":[");
  // Each overflow entry is [u64, template], mirroring the tuple the reader expects.
  put_list(out, s.overflow, [&](const auto& entry) { pair(entry.first, entry.second, u64, cluster); });
  out.push_back(']');
  // Written only when present; the reader decides by schema version whether absence or presence is
  // allowed.
  if (s.recency) {
    out.append(",\"recency\":[");
    put_list(out, *s.recency, u64);
    out.push_back(']');
  }
  // Omitted when empty; the reader leaves links empty when the member is missing and refuses
  // non-empty links below schema 4.
  if (!s.links.empty()) {
    out.append(",\"links\":[");
    put_list(out, s.links, [&](const auto& link) { pair(link.first, link.second, u64, u64); });
    out.push_back(']');
  }
  out.append("}\n");

  // Hashes the header and body including both line feeds, the same span the reader checks.
  const std::string digest = sha256_hex(std::string_view(out).substr(start));
  out.append("{\"sha256\":\"");
  out.append(digest);
  out.append("\"}\n");
}

}  // namespace tessera
