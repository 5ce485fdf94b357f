/*
 * Runs the sequential strategy: read_item reads each plan item in order and hands its parsed
 * records to MiningStep::record, which applies the run's window and adds the admitted records to
 * the one miner. start_item and set_item must be called before each item is read, so that counts
 * land on that item's run and places name its plan index.
 */
#include "engine/sequential.hpp"

namespace tessera {

Status read_item(const CompiledConfig& config, const WorkItem& item, RecordSink& step, RunCounters& counters,
                 ProgressSink* progress) {
  TESSERA_TRY_ASSIGN(const AssemblyCounters counts,
                     read_records(item.path, item.kind, config.format, ByteRange{item.start, item.end},
                                  step, progress, item.stream));
  // The reader's counts are added rather than assigned, so the items of one run sum into its
  // counters; the step counts records, out_of_range and untimed itself.
  counters.lines += counts.lines;
  counters.unparsed += counts.unparsed;
  counters.decompressed_bytes += counts.decoded_bytes;
  return {};
}

void MiningStep::record(const ParsedRecord& record) {
  if (admit_record(window_, record, *counters_)) mine(record, run_);
}

void MiningStep::mine(const ParsedRecord& record, uint32_t run) {
  // The miner cuts the masked text only when it reads the tokens: a record it knows
  // from the memo often does not.
  config_.masker.mask_uncut(record.message, masked_, cancel);
  // Once the cancel token is stopped, the record is dropped before it reaches the miner.
  if (cancel && cancel->stopped()) return;
  if (config_.track.locate) miner_.tracking().at = RecordAt{item_, record.line, record.offset};
  miner_.add(masked_.tokens.text, masked_.readable, config_.tokenizer, masked_.tokens, run, record.time,
             record.level, record.message);
}

Result<MinedRuns> mine_sequential(const CompiledConfig& config, const ExecutionPlan& plan,
                                  std::unique_ptr<Miner> miner, ProgressSink* progress) {
  if (!miner) miner = std::make_unique<Miner>(config.params, plan.run_count);
  std::vector<RunCounters> counters(plan.run_count);
  MiningStep step(config, *miner);
  std::vector<uint64_t> item_lines;
  item_lines.reserve(plan.items.size());
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const WorkItem& item = plan.items[i];
    step.start_item(item.run, item.window, counters[item.run]);
    step.set_item(i);
    // An item's line count is the growth of its run's running total: for example, 100 before and
    // 140 after gives 40. resolve_places needs these counts, one per item, in plan order.
    const uint64_t before = counters[item.run].lines;
    TESSERA_TRY(read_item(config, item, step, counters[item.run], progress));
    item_lines.push_back(counters[item.run].lines - before);
  }
  return MinedRuns{std::move(miner), std::move(counters), std::move(item_lines)};
}

}  // namespace tessera
