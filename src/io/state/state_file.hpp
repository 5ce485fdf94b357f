// The door between a MinerSnapshot and a file on disk. Loading reads a file under the
// StateLimits, undoes gzip compression (recognised by its magic bytes, whatever the
// file is called), recognises the encoding by its first bytes and hands the bytes to
// its reader. Saving builds the image in memory, gzips it when the file name ends in
// ".gz" (any case), and replaces the target atomically: the image goes to
// "{target}.{pid}.{n}.part" in the target's directory (n numbers the saves of the
// process), is flushed to stable storage, and is renamed over the target, whose
// directory is then flushed too. The target is always either the complete old file or
// the complete new one, also across a crash. A symbolic link is followed: its final
// target is replaced, with its permissions. Temporary files that processes no longer
// alive left beside the target are removed after a save.
//
// Thread-safety: concurrent saves to one target, from threads or processes, use
// different temporary names and the last rename wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/miner/snapshot.hpp"
#include "io/state/codec.hpp"
#include "io/state/header.hpp"

namespace tessera {

// Reads and decodes the state file at `path`. Errors are State errors: Read, NotState,
// Damaged, OverLimit, SchemaVersion, Checksum.
Result<LoadedState> read_state_file(const std::string& path, const StateLimits& limits = {});

// Decodes an image already in memory (gzip or not), as read_state_file does after
// reading; `path` only names the file in messages.
Result<LoadedState> decode_state(std::string_view bytes, const StateLimits& limits, const std::string& path);

// The algorithm version and the fingerprint of a loaded header against the current
// request: Incompatible errors with the saved value first.
Status check_compatible(const StateHeader& header, std::string_view config_hash);

// Writes `snapshot` with the header strings of `header` to `path` in `format`. Errors
// are State errors of kind Write naming `path`; the target is then untouched and the
// temporary file removed.
Status write_state_file(const std::string& path, const MinerSnapshot& snapshot, const StateHeader& header,
                        StateFormat format);

// Creates and removes the temporary file a save to `path` would use, so that an
// unwritable target fails before any work is done. Write errors name `path`.
Status probe_save(const std::string& path);

// Whether a save to `path` is gzip-compressed: the final path component has an
// extension (after its last dot, that dot not the component's first character) equal
// to "gz" in any case.
bool gzip_by_name(std::string_view path);

// A fresh temporary name for a save to `path` by this process: "{path}.{pid}.{n}.part",
// n counting the calls of the process.
std::string temporary_name(const std::string& path);

// Removes the temporary files of saves to `path` ("{path}.{pid}.part" and
// "{path}.{pid}.{n}.part") whose process is gone and which have not changed for
// kStaleSeconds. Best effort: errors are ignored.
inline constexpr long kStaleSeconds = 60;
void remove_stale_temporaries(const std::string& path);

}  // namespace tessera
