// MineRequest: the decoded request of `mine`, `match_state`, `check_state` and
// `NativeMiner`. Decoding (src/py/request.cc) copies every string, so the engine runs
// on it without the interpreter lock and without touching a Python object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/mask_rule.hpp"
#include "core/miner/params.hpp"
#include "io/format_spec.hpp"
#include "io/state/header.hpp"

namespace tessera {

// The `state` entry: a file to load and/or save, and the four descriptive strings a
// saved file carries.
struct StateRequest {
  std::optional<std::string> load;
  std::optional<std::string> save;
  // The private key "_new_templates": where `check_state` saves the miner of the templates
  // the state does not know, for a caller that merges the checks of several parts (the
  // cluster). A check itself produces no snapshot: `save` is refused there.
  std::optional<std::string> new_templates;
  StateFormat format = StateFormat::Json;
  std::string config_hash;
  std::string masks;
  std::string tessera_version;
  std::string log_format;
};

// Half-open time window [start, end) in microseconds; a missing bound is open.
struct TimeWindow {
  std::optional<int64_t> start;
  std::optional<int64_t> end;

  bool bounded() const { return start || end; }
  bool contains(int64_t t) const { return (!start || *start <= t) && (!end || t < *end); }
};

enum class Strategy : uint8_t { Sequential, Chunked, Adaptive };

struct ExecutionSettings {
  Strategy strategy = Strategy::Sequential;
  uint64_t chunk_bytes = 67108864;
  uint64_t threads = 1;
  bool warm_start = false;
  // Reads only the work item of this index of a plan cut as the chunked strategy cuts
  // it, on the calling thread: one item of a larger job run elsewhere (a cluster task).
  std::optional<uint64_t> item;
  // With `item`, for a request of one input: that input is not opened but taken as
  // a plain file of `item_size` bytes, cut as such, and the selected item's bytes
  // are read from `item_stream`, which holds the file's bytes from the offset where
  // the item's reading begins (the byte before its range; 0 for the first range).
  // How a worker reads its own range of an object in remote storage.
  std::optional<uint64_t> item_size;
  std::optional<std::string> item_stream;
};

// The raw `mining` values; the engine validates them (MinerParams, Tokenizer).
struct MiningSettings {
  std::string delimiters;
  uint64_t depth = 0;
  double sim_th = 0;
  uint64_t max_children = 0;
  uint64_t max_templates = 0;
  bool separators = false;  // optional key: track separators for display texts
  bool affixes = false;     // optional key: track the affixes of "<*>" positions for display texts
  uint64_t split_constants = 0;  // optional key: most constants of a split word position, 0: off
  bool merge_runs = false;  // optional key: one template for forms that differ by a run of "<*>"
};

struct ValuesSettings {
  uint64_t n = 0;
  bool compare = false;
};

struct MineRequest {
  std::vector<std::vector<std::string>> runs;
  std::optional<StateRequest> state;
  std::vector<TimeWindow> windows;  // empty, or one per run
  LogFormatSpec format;
  std::vector<MaskRule> masks;
  MiningSettings mining;
  OnFull on_full = OnFull::Pool;
  ExecutionSettings execution;
  bool recount = false;
  std::optional<ValuesSettings> values;
  // Counts per template and run per time bucket of this many seconds (none: no
  // timeline).
  std::optional<uint64_t> timeline_s;
  // Keep the file, line and offset of each template's first and last record.
  bool locations = false;
};

}  // namespace tessera
