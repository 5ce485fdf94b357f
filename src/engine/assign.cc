#include "engine/assign.hpp"

#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "core/freeze.hpp"
#include "core/miner/matching.hpp"
#include "core/utf8.hpp"
#include "engine/config.hpp"
#include "engine/lib.hpp"
#include "engine/plan.hpp"
#include "engine/sequential.hpp"
#include "engine/state.hpp"

namespace tessera {

void AssignBatch::clear() {
  input.clear();
  run.clear();
  line.clear();
  offset.clear();
  time.clear();
  has_time.clear();
  level.clear();
  template_index.clear();
  messages.clear();
  message_ends.clear();
}

namespace {

// The reading step: admits, masks, matches and appends one row per record; hands a
// full batch to the consumer.
class AssignStep final : public RecordSink {
 public:
  AssignStep(const CompiledConfig& config, const Miner& miner, const AssignOptions& options,
             BatchConsumer& consumer)
      : config_(config), miner_(miner), options_(options), consumer_(consumer), leaves_(miner) {
    // Templates of the state first, in table order: a row's index is the template id.
    for (const Template& t : miner.templates()) {
      std::string text = utf8_lossy(t.tokens.joined());
      fresh_.push_back(TemplateEntry{template_id(text), std::move(text)});
    }
    known_ = fresh_.size();
  }

  void start_item(uint32_t run, uint32_t input, uint64_t base, const TimeWindow& window, RunCounters& counters) {
    run_ = run;
    input_ = input;
    base_ = base;
    window_ = window;
    counters_ = &counters;
  }

  void record(const ParsedRecord& record) override {
    if (stopped_ || !admit_record(window_, record, *counters_)) return;
    config_.masker.mask_tokens(record.message, config_.tokenizer, masked_, cancel);
    if (cancel && cancel->stopped()) return;
    const MatchOutcome m = match(miner_, masked_.tokens, options_.exact, leaves_);
    batch_.input.push_back(input_);
    batch_.run.push_back(run_);
    batch_.line.push_back(base_ + record.line + 1);
    batch_.offset.push_back(record.offset);
    batch_.time.push_back(record.time.value_or(0));
    batch_.has_time.push_back(record.time ? 1 : 0);
    batch_.level.push_back(record.level ? static_cast<int8_t>(*record.level) : int8_t{-1});
    batch_.template_index.push_back(m.matched ? m.id : unmatched_index(m.tokens));
    if (options_.messages) {
      append_utf8_lossy(batch_.messages, record.message);
      batch_.message_ends.push_back(batch_.messages.size());
    }
    if (batch_.size() >= options_.batch_rows) flush();
  }

  // Hands the open batch over, if it holds rows. False once the consumer stopped.
  bool flush() {
    if (stopped_) return false;
    if (batch_.size() == 0) return true;
    std::vector<TemplateEntry> added;
    added.swap(fresh_);
    if (!consumer_.take(batch_, added)) stopped_ = true;
    batch_.clear();
    return !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  // The all-"<*>" template of n tokens, added to the dictionary at its first use.
  uint32_t unmatched_index(uint64_t n) {
    auto [it, fresh] = unmatched_.try_emplace(n, 0);
    if (fresh) {
      std::string text;
      for (uint64_t i = 0; i < n; ++i) text += i == 0 ? "<*>" : " <*>";
      it->second = static_cast<uint32_t>(known_++);
      fresh_.push_back(TemplateEntry{template_id(text), std::move(text)});
    }
    return it->second;
  }

  const CompiledConfig& config_;
  const Miner& miner_;
  const AssignOptions& options_;
  BatchConsumer& consumer_;
  LeafPlans leaves_;
  std::vector<TemplateEntry> fresh_;  // dictionary entries not yet sent
  size_t known_ = 0;                  // dictionary size, sent or not
  absl::flat_hash_map<uint64_t, uint32_t> unmatched_;
  AssignBatch batch_;
  bool stopped_ = false;
  uint32_t run_ = 0, input_ = 0;
  uint64_t base_ = 0;
  TimeWindow window_;
  RunCounters* counters_ = nullptr;
  MaskedTokens masked_;
};

// A progress sink that also answers cancelled once the consumer stopped.
class StopSink final : public ProgressSink {
 public:
  StopSink(ProgressSink* inner, const AssignStep& step) : inner_(inner), step_(step) {}
  void report(uint64_t bytes) override {
    if (inner_) inner_->report(bytes);
  }
  bool cancelled() override { return step_.stopped() || (inner_ && inner_->cancelled()); }

 private:
  ProgressSink* inner_;
  const AssignStep& step_;
};

}  // namespace

Result<AssignSummary> assign_records(const MineRequest& request, MinerSnapshot loaded, const AssignOptions& options,
                                     BatchConsumer& consumer, ProgressSink* progress) {
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY_ASSIGN(const CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY_ASSIGN(const std::unique_ptr<Miner> miner,
                     restore_state(std::move(loaded), config.params, request.runs.size()));
  TESSERA_TRY_ASSIGN(const ExecutionPlan plan, build_plan(request, false, request.execution.chunk_bytes));

  // The input index of each item: items follow the inputs in request order; an empty
  // plain file has none.
  std::vector<std::pair<uint32_t, const std::string*>> inputs;
  for (size_t r = 0; r < request.runs.size(); ++r)
    for (const std::string& path : request.runs[r]) inputs.emplace_back(static_cast<uint32_t>(r), &path);

  AssignSummary summary;
  summary.counters.resize(plan.run_count);
  AssignStep step(config, *miner, options, consumer);
  StopSink sink(progress, step);
  size_t next_input = 0;
  for (const WorkItem& item : plan.items) {
    while (next_input < inputs.size() &&
           (inputs[next_input].first != item.run || *inputs[next_input].second != item.path))
      ++next_input;
    RunCounters& counters = summary.counters[item.run];
    step.start_item(item.run, static_cast<uint32_t>(next_input), 0, item.window, counters);
    TESSERA_TRY(read_item(config, item, step, counters, &sink));
    if (step.stopped()) return EngineError::cancelled();
    ++next_input;
  }
  if (!step.flush()) return EngineError::cancelled();
  return summary;
}

}  // namespace tessera
