/*
 * Combines saved miner states into one. The save path is probed first, and then each state file is
 * read, checked against the request's fingerprint, restored as a one-run miner counting its saved
 * counts in run 0 (with examples looked up by template text), and merged in order into a result
 * miner. A loaded state, when given, seeds that result before the listed paths. After the merges,
 * runs are linked once, the templates are frozen, and with a save path the snapshot is written.
 * Errors of any state name its file.
 */
#include "engine/merge_states.hpp"

#include "core/utf8.hpp"
#include "engine/config.hpp"
#include "engine/result.hpp"
#include "engine/state.hpp"
#include "io/state/state_file.hpp"

namespace tessera {
namespace {

// The error of one state, naming its file: read errors name it already.
EngineError naming(const std::string& path, EngineError error) {
  // A message already quoting the path is returned unchanged, so the file is not named twice.
  if (error.message().find("'" + path + "'") != std::string::npos) return error;
  const std::string text = "cannot merge '" + path + "': " + error.message();
  // State errors keep their kind, with only the text replaced.
  if (error.kind() == ErrorKind::State) return EngineError::state(StateError{error.state_kind(), text});
  return EngineError::message(text);
}

// Reads, checks and restores the state at `path` as a miner of one run that counted
// its saved counts itself.
Result<Miner> restore_item(const std::string& path, const StateRequest& state, const MinerParams& params,
                           const std::optional<StateExamples>& examples) {
  auto loaded = read_state_file(path);
  if (!loaded.ok()) return naming(path, std::move(loaded).error());
  if (auto fits = check_compatible(loaded->header, state.config_hash); !fits.ok())
    return naming(path, std::move(fits).error());
  auto restored = restore_state(std::move(loaded->snapshot), params, 1);
  if (!restored.ok()) return naming(path, std::move(restored).error());
  Miner miner = std::move(**restored);
  // The callback returns the example saved for the template's decoded text, or null when there are
  // no examples or none for that text.
  miner.count_saved_in_run(0, [&](const Template& t) -> const std::string* {
    if (!examples) return nullptr;
    auto it = examples->find(utf8_lossy(t.tokens.joined()));
    return it == examples->end() ? nullptr : &it->second;
  });
  return miner;
}

}  // namespace

Result<MergedStates> merge_states(const MineRequest& request, const std::vector<std::string>& paths,
                                  const std::vector<std::optional<StateExamples>>& examples) {
  TESSERA_TRY_ASSIGN(const CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  if (request.on_full == OnFull::Evict)
    return EngineError::message(
        "merging states needs on_full='pool': templates evicted in one state would come back under other "
        "identifiers in the merge");
  if (!request.state)
    return EngineError::message(
        "merging states needs the request's state entry: every state is checked against its fingerprint");
  const StateRequest& state = *request.state;
  // The loaded state takes the first examples entry: 3 paths plus a load need 4 entries.
  const size_t states = paths.size() + (state.load ? 1 : 0);
  if (!examples.empty() && examples.size() != states)
    return EngineError::message("there must be one entry of examples per state: " +
                                std::to_string(examples.size()) + " for " + std::to_string(states));
  auto examples_of = [&](size_t i) -> const std::optional<StateExamples>& {
    // A static empty optional gives the lambda something to return by reference when no examples
    // were passed.
    static const std::optional<StateExamples> none;
    return examples.empty() ? none : examples[i];
  };

  if (state.save) TESSERA_TRY(probe_save(*state.save));
  MergedStates out;
  // Without a load, the merge starts from an empty one-run miner.
  Miner result(config.params, 1);
  size_t next = 0;
  if (state.load) {
    // The merge of earlier items: it continues as the result miner, as it stands.
    TESSERA_TRY_ASSIGN(result, restore_item(*state.load, state, config.params, examples_of(next++)));
  }
  for (const std::string& path : paths) {
    TESSERA_TRY_ASSIGN(Miner item, restore_item(path, state, config.params, examples_of(next++)));
    const double t0 = monotonic_seconds();
    // Every item folds into run 0; only the merge itself is timed, not reading and restoring.
    result.merge(std::move(item), 0);
    out.merge_seconds += monotonic_seconds() - t0;
  }
  // Runs are linked once, over the whole merged table.
  result.merge_runs();
  if (state.save) out.snapshot = take_snapshot(result);
  out.overflowed = result.overflowed()[0];
  out.templates = freeze_miner(result);
  if (state.save) TESSERA_TRY(write_state_file(*state.save, *out.snapshot, header_of(state), state.format));
  // The snapshot is dropped once written, so the result carries only templates and flags.
  out.snapshot.reset();
  return out;
}

}  // namespace tessera
