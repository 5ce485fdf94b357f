#include "engine/assign.hpp"

#include <algorithm>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "core/extractor.hpp"
#include "core/freeze.hpp"
#include "core/miner/matching.hpp"
#include "core/utf8.hpp"
#include "engine/chunked.hpp"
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
  fits.clear();
  param_ends.clear();
  param_position.clear();
  param_rule.clear();
  param_values.clear();
  param_value_ends.clear();
}

namespace {

// Rows of a chunked item name a template before the dictionary knows it: a record that
// fits no template carries its token count with this bit set, and the merge, which
// runs in plan order, gives it its dictionary index.
constexpr uint32_t kUnmatchedBit = uint32_t{1} << 31;

// The template dictionary and the delivery of batches, on the calling thread: the
// templates of the state first, in table order (a row's index is the template id), then
// an all-"<*>" template per token count at its first use.
class Delivery {
 public:
  Delivery(const Miner& miner, const AssignOptions& options, BatchConsumer& consumer)
      : options_(options), consumer_(consumer) {
    for (TemplateId id = 0; id < miner.templates().size(); ++id) {
      std::string text = utf8_lossy(miner.reported(id).tokens.joined());
      fresh_.push_back(TemplateEntry{template_id(text), std::move(text)});
    }
    known_ = fresh_.size();
  }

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

  // The open batch, which the sequential step fills directly.
  AssignBatch& batch() { return batch_; }
  bool full() const { return batch_.size() >= options_.batch_rows; }

  // Appends the rows of a chunked item in order: lines made file lines by `line_base`
  // (the lines of the items before it in its file), unmatched rows given their
  // template; hands over every full batch. False once the consumer stopped.
  bool append_item(AssignBatch& rows, uint64_t line_base) {
    uint64_t message_start = 0, param = 0, value_start = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      batch_.input.push_back(rows.input[i]);
      batch_.run.push_back(rows.run[i]);
      batch_.line.push_back(line_base + rows.line[i]);
      batch_.offset.push_back(rows.offset[i]);
      batch_.time.push_back(rows.time[i]);
      batch_.has_time.push_back(rows.has_time[i]);
      batch_.level.push_back(rows.level[i]);
      const uint32_t t = rows.template_index[i];
      batch_.template_index.push_back(t & kUnmatchedBit ? unmatched_index(t & ~kUnmatchedBit) : t);
      if (options_.messages) {
        const uint64_t end = rows.message_ends[i];
        batch_.messages.append(rows.messages, message_start, end - message_start);
        batch_.message_ends.push_back(batch_.messages.size());
        message_start = end;
      }
      if (options_.parameters) {
        batch_.fits.push_back(rows.fits[i]);
        for (; param < rows.param_ends[i]; ++param) {
          batch_.param_position.push_back(rows.param_position[param]);
          batch_.param_rule.push_back(rows.param_rule[param]);
          const uint64_t end = rows.param_value_ends[param];
          batch_.param_values.append(rows.param_values, value_start, end - value_start);
          batch_.param_value_ends.push_back(batch_.param_values.size());
          value_start = end;
        }
        batch_.param_ends.push_back(batch_.param_position.size());
      }
      if (full() && !flush()) return false;
    }
    return true;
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
  const AssignOptions& options_;
  BatchConsumer& consumer_;
  std::vector<TemplateEntry> fresh_;  // dictionary entries not yet sent
  size_t known_ = 0;                  // dictionary size, sent or not
  absl::flat_hash_map<uint64_t, uint32_t> unmatched_;
  AssignBatch batch_;
  bool stopped_ = false;
};

// The reading step: admits, masks, matches and appends one row per record. With a
// Delivery (sequential) the rows are final and go straight into its batch, handed over
// whenever it is full; without one (a job of the chunked strategy) they are the item's
// own: lines counted from the item's start, unmatched rows marked with kUnmatchedBit.
class AssignStep final : public RecordSink {
 public:
  AssignStep(const CompiledConfig& config, const Miner& miner, const AssignOptions& options, Delivery* delivery,
             AssignBatch& rows)
      : config_(config), miner_(miner), options_(options), delivery_(delivery), rows_(rows), leaves_(miner) {}

  void start_item(uint32_t run, uint32_t input, const TimeWindow& window, RunCounters& counters) {
    run_ = run;
    input_ = input;
    window_ = window;
    counters_ = &counters;
  }

  void record(const ParsedRecord& record) override {
    if (stopped_ || !admit_record(window_, record, *counters_)) return;
    // Parameters come from the same masking as the match, which then also tells
    // where it replaced.
    if (options_.parameters) {
      config_.masker.mask_tokens_with_spans(record.message, config_.tokenizer, masked_, replacements_, cancel);
    } else {
      config_.masker.mask_tokens(record.message, config_.tokenizer, masked_, cancel);
    }
    if (cancel && cancel->stopped()) return;
    const MatchOutcome m = match(miner_, masked_.tokens, options_.exact, leaves_);
    if (options_.parameters) parameters(m, record.message);
    rows_.input.push_back(input_);
    rows_.run.push_back(run_);
    rows_.line.push_back(record.line + 1);
    rows_.offset.push_back(record.offset);
    rows_.time.push_back(record.time.value_or(0));
    rows_.has_time.push_back(record.time ? 1 : 0);
    rows_.level.push_back(record.level ? static_cast<int8_t>(*record.level) : int8_t{-1});
    if (m.matched) {
      rows_.template_index.push_back(miner_.reported_id(m.id));
    } else if (delivery_) {
      rows_.template_index.push_back(delivery_->unmatched_index(m.tokens));
    } else {
      // A message of 2^31 tokens or more cannot be read; the bound keeps the mark apart.
      rows_.template_index.push_back(kUnmatchedBit | static_cast<uint32_t>(std::min<uint64_t>(m.tokens, ~kUnmatchedBit)));
    }
    if (options_.messages) {
      append_utf8_lossy(rows_.messages, record.message);
      rows_.message_ends.push_back(rows_.messages.size());
    }
    if (delivery_ && delivery_->full() && !delivery_->flush()) stopped_ = true;
  }

 private:
  // The row's parameters: at every wildcard of its template the message's text there,
  // and at a constant token the texts that mask rules replaced in it. A record that
  // fits no template has the all-"<*>" template: every token is a parameter. One that
  // joined a template by similarity, with a constant token of its own, fits not.
  void parameters(const MatchOutcome& m, std::string_view message) {
    bool fit = true;
    wildcards_.clear();
    if (!m.matched) {
      for (uint32_t i = 0; i < masked_.tokens.size(); ++i) wildcards_.push_back(i);
      extract_fitted(wildcards_, masked_.tokens, replacements_, params_);
    } else {
      const TokenSeq& tokens = miner_.templates()[m.id].tokens;
      if (m.fits) {
        for (uint32_t i = 0; i < tokens.size(); ++i)
          if (tokens.is_wildcard(i)) wildcards_.push_back(i);
        extract_fitted(wildcards_, masked_.tokens, replacements_, params_);
      } else {
        views_.clear();
        for (size_t i = 0; i < tokens.size(); ++i) views_.push_back(tokens[i]);
        fit = extract_from_masked(views_, masked_.tokens, replacements_, params_);
      }
    }
    rows_.fits.push_back(fit ? 1 : 0);
    if (fit) {
      for (const ParamSpan& p : params_) {
        rows_.param_position.push_back(p.position);
        rows_.param_rule.push_back(p.rule == kWildcardRule ? 0 : p.rule + 1);
        append_utf8_lossy(rows_.param_values, message.substr(p.start, p.end - p.start));
        rows_.param_value_ends.push_back(rows_.param_values.size());
      }
    }
    rows_.param_ends.push_back(rows_.param_position.size());
  }

  const CompiledConfig& config_;
  const Miner& miner_;
  const AssignOptions& options_;
  Delivery* delivery_;
  AssignBatch& rows_;
  LeafPlans leaves_;
  bool stopped_ = false;
  uint32_t run_ = 0, input_ = 0;
  TimeWindow window_;
  RunCounters* counters_ = nullptr;
  MaskedTokens masked_;
  // Parameters: the masker's replacements and reused scratch.
  std::vector<MaskSpan> replacements_;
  std::vector<uint32_t> wildcards_;
  std::vector<std::string_view> views_;
  std::vector<ParamSpan> params_;
};

// A progress sink that also answers cancelled once the consumer stopped.
class StopSink final : public ProgressSink {
 public:
  StopSink(ProgressSink* inner, const Delivery& delivery) : inner_(inner), delivery_(delivery) {}
  void report(uint64_t bytes) override {
    if (inner_) inner_->report(bytes);
  }
  bool cancelled() override { return delivery_.stopped() || (inner_ && inner_->cancelled()); }

 private:
  ProgressSink* inner_;
  const Delivery& delivery_;
};

// The input index of each plan item: items follow the inputs in request order, a split
// file's ranges one after the other; an empty plain file has none.
std::vector<uint32_t> item_inputs(const MineRequest& request, const ExecutionPlan& plan) {
  std::vector<std::pair<uint32_t, const std::string*>> inputs;
  for (size_t r = 0; r < request.runs.size(); ++r)
    for (const std::string& path : request.runs[r]) inputs.emplace_back(static_cast<uint32_t>(r), &path);
  std::vector<uint32_t> out;
  out.reserve(plan.items.size());
  size_t next = 0;
  for (size_t i = 0; i < plan.items.size(); ++i) {
    const WorkItem& item = plan.items[i];
    // A range that goes on from where the previous one ended is the same input.
    const bool continued = i > 0 && item.start > 0 && plan.items[i - 1].path == item.path &&
                           plan.items[i - 1].run == item.run;
    if (continued && !out.empty()) {
      out.push_back(out.back());
      continue;
    }
    if (!out.empty()) next = out.back() + 1;
    while (next < inputs.size() && (inputs[next].first != item.run || *inputs[next].second != item.path)) ++next;
    out.push_back(static_cast<uint32_t>(next));
  }
  return out;
}

// One item of the chunked strategy: its rows, as the item's own, and its counters.
struct ItemRows {
  AssignBatch rows;
  RunCounters counters;
};

}  // namespace

Result<AssignSummary> assign_records(const MineRequest& request, MinerSnapshot loaded, const AssignOptions& options,
                                     BatchConsumer& consumer, ProgressSink* progress) {
  TESSERA_TRY(check_runs(request));
  TESSERA_TRY_ASSIGN(const CompiledConfig config,
                     compile_config(request.format, request.masks, request.mining, request.on_full));
  TESSERA_TRY_ASSIGN(const std::unique_ptr<Miner> miner,
                     restore_state(std::move(loaded), config.params, request.runs.size()));
  // "chunked" and "adaptive" read the items on worker threads, large plain files cut
  // into ranges, as match_state counts them.
  const bool parallel = request.execution.strategy != Strategy::Sequential;
  TESSERA_TRY_ASSIGN(const ExecutionPlan plan, build_plan(request, parallel, request.execution.chunk_bytes));
  const std::vector<uint32_t> inputs = item_inputs(request, plan);

  AssignSummary summary;
  summary.counters.resize(plan.run_count);
  Delivery delivery(*miner, options, consumer);
  StopSink sink(progress, delivery);
  if (!parallel) {
    AssignStep step(config, *miner, options, &delivery, delivery.batch());
    for (size_t i = 0; i < plan.items.size(); ++i) {
      const WorkItem& item = plan.items[i];
      RunCounters& counters = summary.counters[item.run];
      step.start_item(item.run, inputs[i], item.window, counters);
      TESSERA_TRY(read_item(config, item, step, counters, &sink));
      if (delivery.stopped()) return EngineError::cancelled();
    }
    if (!delivery.flush()) return EngineError::cancelled();
    return summary;
  }

  // Workers read items into rows of their own; the calling thread delivers them in
  // plan order, so the rows are those of the sequential strategy, in the same order.
  // At most 2 x threads items' rows wait (the look-ahead of run_in_plan_order).
  const size_t workers = worker_count(plan.items.size(), request.execution.threads);
  std::vector<uint64_t> lines_before(inputs.empty() ? 0 : inputs.back() + 1, 0);
  auto job = [&](size_t j, ProgressSink& worker_sink) -> Result<ItemRows> {
    const WorkItem& item = plan.items[j];
    ItemRows out;
    AssignStep step(config, *miner, options, nullptr, out.rows);
    step.start_item(item.run, inputs[j], item.window, out.counters);
    TESSERA_TRY(read_item(config, item, step, out.counters, &worker_sink));
    return out;
  };
  auto merge = [&](size_t j, ItemRows&& item) {
    summary.counters[plan.items[j].run].add(item.counters);
    if (delivery.stopped()) return;  // the pass ends at its next cancellation test
    uint64_t& base = lines_before[inputs[j]];
    delivery.append_item(item.rows, base);
    base += item.counters.lines;
  };
  TESSERA_TRY_ASSIGN(const PassEnd end,
                     run_in_plan_order<ItemRows>(plan.items.size(), workers, &sink, nullptr, job, merge));
  (void)end;
  if (delivery.stopped() || !delivery.flush()) return EngineError::cancelled();
  return summary;
}

}  // namespace tessera
