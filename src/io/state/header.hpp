// What a state file holds beside the miner snapshot, the fixed limits of every load,
// and the StateError messages shared by both encodings and the file layer.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/miner/affixes.hpp"

namespace tessera {

enum class StateFormat : uint8_t { Json, Binary };

// The algorithm and data-contract versions this build writes and accepts.
inline constexpr uint32_t kStateAlgoVersion = 2;
inline constexpr uint32_t kStateContract = 19;
// Newest schema version this build reads. Version 1 is a miner without recency ranks,
// 2 one with them; 3 also carries the separators of every template (recency ranks then
// optional, said by the file itself). A writer uses the lowest version that holds its
// snapshot, so a miner that does not track separators writes what older builds read;
// an older build refuses a version 3 file with the schema-version message. Version 4 is
// version 3 with the links of templates that count for another one (merged runs of
// "<*>") and the affixes of every template's "<*>" positions, written only when there
// are links or the miner tracks affixes: an older build refuses such a file with the
// schema-version message, since reading it without the links would report other
// templates than the state's own.
inline constexpr uint32_t kStateSchemaVersion = 4;

// An affix summary's kind and byte classes in one saved byte: kind | after << 2 |
// before << 4 (core/miner/affixes.hpp).
inline uint8_t affix_flags(const AffixFacts& f) {
  return static_cast<uint8_t>(f.kind | f.after << 2 | f.before << 4);
}
// The summary of saved flags and shortest word, its lengths those of the prefix and
// suffix read with it; false when the flags hold no known kind.
inline bool affix_of_flags(uint64_t flags, uint32_t shortest, AffixFacts& f) {
  if (flags >= 64 || (flags & 3) > AffixFacts::kWords) return false;
  f.kind = static_cast<AffixFacts::Kind>(flags & 3);
  f.after = static_cast<uint8_t>(flags >> 2 & 3);
  f.before = static_cast<uint8_t>(flags >> 4 & 3);
  f.shortest = shortest;
  return true;
}

struct StateHeader {
  uint32_t schema_version = 0;  // set by the writer: see kStateSchemaVersion
  uint32_t algo_version = kStateAlgoVersion;
  uint32_t contract = kStateContract;
  std::string tessera_version;
  std::string config_hash;
  std::string masks;
  std::string format;

  bool operator==(const StateHeader&) const = default;
};

struct StateLimits {
  uint64_t file_bytes = 1073741824;  // bytes read, and bytes after decompression
  uint64_t templates = 1000000;      // clusters plus overflow, and each template array
  uint64_t nodes = 4000000;          // nodes, and roots
  uint64_t token_length = 65536;     // one token
  uint64_t token_bytes = 536870912;  // all tokens
};
// Each header text, in both encodings.
inline constexpr uint64_t kHeaderTextMax = 4096;
// The JSON header line.
inline constexpr uint64_t kHeaderLineMax = 65536;

// The StateError forms; their messages are what the caller reads.
inline StateError state_damaged(std::string_view detail) {
  return {StateError::Kind::Damaged, "damaged state file: " + std::string(detail)};
}
inline StateError state_over_limit(std::string_view detail) {
  return {StateError::Kind::OverLimit, "the state file is over a limit: " + std::string(detail)};
}
inline StateError state_not_state() { return {StateError::Kind::NotState, "not a tessera state file"}; }
inline StateError state_checksum() {
  return {StateError::Kind::Checksum, "the state file does not match its checksum"};
}
inline StateError state_schema_version(uint64_t version) {
  return {StateError::Kind::SchemaVersion, "the state file has schema version " + std::to_string(version) +
                                               ", this tessera reads up to " +
                                               std::to_string(kStateSchemaVersion)};
}
inline StateError state_read(std::string_view path, std::string_view detail) {
  return {StateError::Kind::Read, "cannot read '" + std::string(path) + "': " + std::string(detail)};
}
inline StateError state_write(std::string_view path, std::string_view detail) {
  return {StateError::Kind::Write, "cannot write '" + std::string(path) + "': " + std::string(detail)};
}

}  // namespace tessera
