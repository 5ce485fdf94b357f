// Merging saved states: the states mined from the work items of one job (for example
// on the machines of a cluster), merged in item order exactly as the chunked strategy
// merges its item miners. The result miner starts empty, or as the restored state the
// request loads (the merge of earlier items, to continue a merge in steps); every
// state is restored as a miner of one run whose saved counts count as its own, and
// merged with a base count of 0, so each of its templates is absorbed by search.
// Merging the states of items 0..n-1 in order therefore gives the templates, ids and
// counts of the chunked strategy over those items without warm start.
//
// Thread-safety: no shared state; runs on the calling thread without the interpreter
// lock. One state file is held in memory at a time, beside the result miner.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/error.hpp"
#include "core/freeze.hpp"
#include "core/miner/snapshot.hpp"
#include "engine/request.hpp"

namespace tessera {

// The examples of one state's templates, by frozen template text: a state file keeps
// no examples, so whoever mined the state passes them along from its result.
using StateExamples = absl::flat_hash_map<std::string, std::string>;

struct MergedStates {
  std::vector<FrozenTemplate> templates;  // one run: the counts of every state
  bool overflowed = false;                // a template went to the overflow pool
  std::optional<MinerSnapshot> snapshot;  // when the request names a file to save
  double merge_seconds = 0;
};

// Merges the states at `paths` in order. `examples` is empty or holds one entry per
// state merged: the loaded state first when the request names one, then one per path.
// Errors: the request's own (format, masks, parameters); "merging states needs
// on_full='pool' ..."; "merging states needs the request's state entry ..."; a state
// that cannot be read, does not fit the fingerprint or the parameters, or is damaged
// fails with its own error, prefixed by "cannot merge '{path}': " unless the message
// names the file already.
Result<MergedStates> merge_states(const MineRequest& request, const std::vector<std::string>& paths,
                                  const std::vector<std::optional<StateExamples>>& examples);

}  // namespace tessera
