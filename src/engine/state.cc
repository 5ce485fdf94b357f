/*
 * Wraps an engine operation with its state files. with_state_files probes the save targets, loads
 * and checks the state to continue from, runs the operation with it, then writes the snapshots it
 * returns and drops them from the result. restore_state turns a loaded snapshot into a miner and
 * reports every failure other than a parameter mismatch as a damaged state file.
 */
#include "engine/state.hpp"

namespace tessera {

StateHeader header_of(const StateRequest& state) {
  StateHeader h;
  h.tessera_version = state.tessera_version;
  h.config_hash = state.config_hash;
  h.masks = state.masks;
  h.format = state.log_format;
  return h;
}

Result<std::optional<MinerSnapshot>> load_state(const StateRequest& state) {
  // Having no file to load is not an error: the empty optional lets the operation start fresh.
  if (!state.load) return std::optional<MinerSnapshot>();
  TESSERA_TRY_ASSIGN(LoadedState loaded, read_state_file(*state.load));
  TESSERA_TRY(check_compatible(loaded.header, state.config_hash));
  return std::optional<MinerSnapshot>(std::move(loaded.snapshot));
}

Result<std::unique_ptr<Miner>> restore_state(MinerSnapshot&& snapshot, const MinerParams& params,
                                             size_t run_count) {
  auto miner = restore_miner(std::move(snapshot), params, run_count);
  // A parameter mismatch keeps its own message; every other failure is a check of the
  // snapshot, which came from the file.
  if (!miner.ok() && miner.error().message() != kOtherParameters)
    return EngineError::state(state_damaged(miner.error().text()));
  return miner;
}

Result<EngineResult> with_state_files(
    const MineRequest& request, const std::function<Result<EngineResult>(std::optional<MinerSnapshot>)>& op) {
  const std::optional<StateRequest>& state = request.state;
  // Both save targets are probed before anything is loaded or mined, so an unwritable path fails
  // before the operation's work is spent.
  if (state && state->save) TESSERA_TRY(probe_save(*state->save));
  if (state && state->new_templates) TESSERA_TRY(probe_save(*state->new_templates));
  std::optional<MinerSnapshot> loaded;
  if (state) {
    TESSERA_TRY_ASSIGN(loaded, load_state(*state));
  }
  TESSERA_TRY_ASSIGN(EngineResult result, op(std::move(loaded)));
  if (state && state->save) {
    if (!result.snapshot) return EngineError::message("the engine returned no snapshot");
    TESSERA_TRY(write_state_file(*state->save, *result.snapshot, header_of(*state), state->format));
  }
  if (state && state->new_templates) {
    if (!result.new_templates_snapshot) return EngineError::message("the engine returned no snapshot");
    TESSERA_TRY(write_state_file(*state->new_templates, *result.new_templates_snapshot, header_of(*state),
                                 state->format));
  }
  // Both snapshots are reset even when no save was requested, so the caller never receives one.
  result.snapshot.reset();
  result.new_templates_snapshot.reset();
  return result;
}

}  // namespace tessera
