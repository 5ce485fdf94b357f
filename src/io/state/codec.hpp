// The two encodings of a state file: the three-line JSON file guarded by a SHA-256
// trailer, and the compact binary file closed by a raw SHA-256 digest. Writers build the
// complete byte image in memory and cannot fail; readers take the whole (decompressed)
// image and either return the snapshot with its header or a State error, never a
// partial snapshot. Readers bound every count, length and allocation by the
// StateLimits and by the bytes actually present, so hostile input costs at most the
// limits and never reads out of bounds.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/miner/snapshot.hpp"
#include "io/state/header.hpp"

namespace tessera {

struct LoadedState {
  MinerSnapshot snapshot;
  StateHeader header;
};

// The eight bytes a binary state file starts with: "TSSTATE" and a zero byte.
inline constexpr std::string_view kBinaryMagic{"TSSTATE\0", 8};

// The schema version a snapshot is written with (see kStateSchemaVersion).
inline uint32_t schema_version_of(const MinerSnapshot& s) {
  return !s.links.empty() || s.affixes ? 4 : s.separators ? 3 : s.recency ? 2 : 1;
}
// Whether a file of `version` holds the templates' separators (versions 3 and 4; a
// version 4 file of a miner that did not track them holds none for each template).
inline bool holds_separators(uint32_t version) { return version >= 3; }
// Whether a file of `version` holds the affixes of the templates' "<*>" positions
// (version 4; none for each template of a miner that did not track them).
inline bool holds_affixes(uint32_t version) { return version >= 4; }

// Bytes of tokens the header counts: edge and template tokens, from version 3 the
// separators of the templates too, and in version 4 their affixes' prefixes and
// suffixes, so that the same limit bounds them.
uint64_t state_token_bytes(const MinerSnapshot& s);

// Header strings from `header`; algo_version, contract and schema_version are the
// writer's own. The image is appended to `out`.
void write_json_state(const MinerSnapshot& snapshot, const StateHeader& header, std::string& out);
void write_binary_state(const MinerSnapshot& snapshot, const StateHeader& header, std::string& out);

// `bytes` must start with "{" (JSON) or with kBinaryMagic (binary); the errors are State
// errors carrying a StateError of kind NotState, Damaged, OverLimit, SchemaVersion or
// Checksum.
Result<LoadedState> read_json_state(std::string_view bytes, const StateLimits& limits);
Result<LoadedState> read_binary_state(std::string_view bytes, const StateLimits& limits);

// Lower-case hexadecimal SHA-256 of `bytes`, and the raw 32-byte digest.
std::string sha256_hex(std::string_view bytes);
void sha256_raw(std::string_view bytes, unsigned char out[32]);

}  // namespace tessera
