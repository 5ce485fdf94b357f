// The sequential strategy: every work item of the plan, in plan order, mined into
// one miner on the calling thread. Its reading half, read_item, reads one item and
// hands each parsed record to a per-record step; MiningStep is the step of mining.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/miner/model.hpp"
#include "engine/config.hpp"
#include "engine/plan.hpp"
#include "engine/result.hpp"
#include "io/assembly.hpp"

namespace tessera {

// Reads one work item: opens its source (at start - 1 for a range that starts inside
// the file), assembles and parses its records and hands each to `step`, reporting
// progress to `progress` (may be null). Adds the item's line, unparsed and decoded
// byte counts to `counters`; the step counts the rest.
Status read_item(const CompiledConfig& config, const WorkItem& item, RecordSink& step, RunCounters& counters,
                 ProgressSink* progress);

// The window test shared by every per-record step: a record without a time while the
// run has a window counts as `untimed`, one outside it as `out_of_range`, and both go
// no further (false); any other counts in `records` and ors its time-zone flag in.
inline bool admit_record(const TimeWindow& window, const ParsedRecord& record, RunCounters& counters) {
  if (window.bounded()) {
    if (!record.time) {
      ++counters.untimed;
      return false;
    }
    if (!window.contains(*record.time)) {
      ++counters.out_of_range;
      return false;
    }
  }
  ++counters.records;
  counters.tz_aware = counters.tz_aware || record.tz_aware;
  return true;
}

// The per-record step of mining into `miner`: window test, mask, add (which tokenizes
// when it needs the tokens).
// Owns the reused masking and token buffers, so a record costs no allocation once
// they have grown.
class MiningStep final : public RecordSink {
 public:
  MiningStep(const CompiledConfig& config, Miner& miner) : config_(config), miner_(miner) {
    miner_.tracking() = config.track;
  }

  // Sets the item the next records belong to; counts go to `counters`.
  void start_item(uint32_t run, const TimeWindow& window, RunCounters& counters) {
    run_ = run;
    window_ = window;
    counters_ = &counters;
  }
  // The plan index of the item being read, for the places of its records.
  void set_item(size_t item) { item_ = static_cast<uint32_t>(item); }
  void record(const ParsedRecord& record) override;

  // Masks, tokenizes and adds one record, without window or counters.
  void mine(const ParsedRecord& record, uint32_t run);

 private:
  const CompiledConfig& config_;
  Miner& miner_;
  uint32_t run_ = 0;
  uint32_t item_ = 0;
  TimeWindow window_;
  RunCounters* counters_ = nullptr;
  MaskedTokens masked_;
};

struct MinedRuns {
  std::unique_ptr<Miner> miner;
  std::vector<RunCounters> counters;
  std::vector<uint64_t> item_lines;  // lines counted per plan item, in plan order
};

// Mines every item of `plan` into `miner` (restored, or fresh from the parameters
// when null). The first error ends the strategy and drops the miner.
Result<MinedRuns> mine_sequential(const CompiledConfig& config, const ExecutionPlan& plan,
                                  std::unique_ptr<Miner> miner, ProgressSink* progress);

}  // namespace tessera
