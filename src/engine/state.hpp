// The state steps around an engine operation: the save probe before any input is
// read, loading and checking the state to continue from, restoring it into a miner
// for the call, and writing the snapshot the operation returns.
//
// Thread-safety: no shared state; runs on the calling thread without the interpreter
// lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/miner/snapshot.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "io/state/state_file.hpp"

namespace tessera {

// The header strings a save writes: those of the request's `state` entry.
StateHeader header_of(const StateRequest& state);

// Reads the state `state.load` names and checks its algorithm version and fingerprint
// against the request; none when there is nothing to load.
Result<std::optional<MinerSnapshot>> load_state(const StateRequest& state);

// Restores a loaded snapshot for a call of `run_count` runs. Other parameters fail with
// the Message error of a parameter mismatch; a snapshot that fails a restore check is
// the State error "damaged state file: {}" with that check's message.
Result<std::unique_ptr<Miner>> restore_state(MinerSnapshot&& snapshot, const MinerParams& params,
                                             size_t run_count);

// Probe, load, run, save: runs `op` with the loaded snapshot (if any) and, when the
// request names a file to save, writes the snapshot of its result there and drops it
// from the result; the same for the new-templates snapshot of a check and the file the
// request's `new_templates` names. A save requested of an operation that returned no
// snapshot fails with the Message error "the engine returned no snapshot".
Result<EngineResult> with_state_files(
    const MineRequest& request, const std::function<Result<EngineResult>(std::optional<MinerSnapshot>)>& op);

}  // namespace tessera
