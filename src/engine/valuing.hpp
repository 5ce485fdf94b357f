// Valuing: which values the parameters of the most frequent templates take and,
// comparing two runs, which values are new and which are gone.
//
// After mining, prepare_values chooses the templates (Rank for values over the mined
// miner) into a ValueSelection. The counting pass feeds a ValueCollector: for every
// record that fitted a chosen template, its parameters (core/extractor.hpp) go into
// the slot of their (template, run, position, name): a ValueStats, and with
// comparison a presence set (core/values.hpp, core/presence.hpp). After the pass,
// summarise_values or compare_values turns the collector into the result's `values`
// or `value_changes`.
//
// A parallel pass gives each item a collector of its own (presence budget 1000000
// per run) and merges them in plan order into the pass's total (4000000 per run), so
// the values depend on the plan, never on the number of threads or their timing.
//
// Thread-safety: a selection is immutable and shared by every thread of a pass; a
// collector belongs to one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/miner/model.hpp"
#include "core/extractor.hpp"
#include "core/presence.hpp"
#include "core/values.hpp"
#include "engine/config.hpp"
#include "engine/request.hpp"
#include "engine/value_result.hpp"

namespace tessera {

// The templates chosen for values. Not copyable: the token views point into `seqs`.
class ValueSelection {
 public:
  struct Chosen {
    std::string text;  // the decoded template text (its id is computed from it)
    std::string id;
    TokenSeq tokens;
    std::vector<std::string_view> views;  // the tokens, into `tokens`
    std::vector<uint32_t> wildcards;      // the positions of its "<*>" tokens
    TemplateId source = 0;                // the miner template `tokens` are those of
  };

  ValueSelection(const ValueSelection&) = delete;
  ValueSelection& operator=(const ValueSelection&) = delete;
  ValueSelection(ValueSelection&&) = default;
  ValueSelection& operator=(ValueSelection&&) = default;

  bool compare() const { return compare_; }
  const std::vector<Chosen>& chosen() const { return chosen_; }
  // The chosen index of miner template `id`, or -1 when it is not chosen.
  int32_t index_of(TemplateId id) const { return id < index_.size() ? index_[id] : -1; }
  // The slot name of a parameter made by `rule`: the first rule of the same name
  // (kWildcardRule for "*"), so that rules sharing a name share a slot.
  uint32_t name_id(uint32_t rule) const { return rule == kWildcardRule ? kWildcardRule : name_ids_[rule]; }
  std::string_view name(uint32_t name_id) const {
    return name_id == kWildcardRule ? std::string_view("*") : std::string_view(masker_->name(name_id));
  }

 private:
  friend std::optional<ValueSelection> prepare_values(const Miner&, const std::optional<ValuesSettings>&,
                                                      const CompiledConfig&);
  ValueSelection() = default;

  bool compare_ = false;
  std::vector<Chosen> chosen_;
  std::vector<int32_t> index_;  // miner template id -> chosen index, -1 when not chosen
  std::vector<uint32_t> name_ids_;
  const Masker* masker_ = nullptr;
};

// The selection: Rank for values over `miner` (the mined counts), the first n
// templates. Templates whose texts are equal (two tree paths generalised alike) share
// one entry, as they share one id. None when valuing is off (`settings` absent).
// `config` must outlive the selection.
std::optional<ValueSelection> prepare_values(const Miner& miner, const std::optional<ValuesSettings>& settings,
                                             const CompiledConfig& config);

// The values one counting pass (or one item of a parallel pass) collected.
class ValueCollector {
 public:
  // One slot: a parameter position and name of one template in one run.
  struct Slot {
    uint32_t position;
    uint32_t name;  // ValueSelection::name_id
    ValueStats stats;
    uint32_t presence = kNoSet;  // set id in the run's pool, with comparison
  };
  static constexpr uint32_t kNoSet = UINT32_MAX;

  // An empty collector for `run_count` runs whose presence sets (with comparison)
  // share `presence_budget` entries per run.
  ValueCollector(const ValueSelection& selection, size_t run_count, uint64_t presence_budget);
  ValueCollector(ValueCollector&&) = default;
  ValueCollector& operator=(ValueCollector&&) = default;

  // Collection: `message`, masked with spans into `masked` and `replacements`, fitted
  // miner template `id` in `run`. When the template is chosen, extracts its parameters
  // and records each value in its slot. `fits`: known to fit the template (every
  // constant equal), which spares the comparisons.
  void collect_masked(uint32_t run, TemplateId id, std::string_view message, const TokenizedText& masked,
                      std::span<const MaskSpan> replacements, bool fits);

  // Merge: folds a later partial collector (the next items in plan order) into this one.
  void merge(ValueCollector&& later);

  size_t run_count() const { return run_count_; }
  // The slots of chosen template `chosen` in `run`, in the order first met.
  const std::vector<Slot>& slots(size_t chosen, size_t run) const { return slots_[chosen * run_count_ + run]; }
  const PresencePool& pool(size_t run) const { return pools_[run]; }
  const ValueSelection& selection() const { return *selection_; }

 private:
  void record(uint32_t run, uint32_t chosen, std::string_view message);  // params_ of `message`
  // The index of the slot (position, name) of `chosen` in `run`, made when new. A
  // slot keeps its index for the life of the collector.
  size_t slot(uint32_t run, uint32_t chosen, uint32_t position, uint32_t name);

  // The parameter layout (position and rule of each parameter) last met for one
  // template and run, with the slot of each: the records of a template almost always
  // repeat it, so finding their slots is one comparison per parameter.
  struct Layout {
    std::vector<uint64_t> keys;  // position << 32 | rule
    std::vector<uint32_t> at;    // slot index
  };

  const ValueSelection* selection_;
  size_t run_count_;
  std::vector<std::vector<Slot>> slots_;  // chosen * run_count_ + run
  std::vector<Layout> layouts_;           // chosen * run_count_ + run
  std::vector<PresencePool> pools_;       // per run, with comparison
  std::vector<ParamSpan> params_;
  std::vector<uint64_t> hashes_;  // value hash of each of params_
};

// Summary: per chosen template its id and, per run, a summary of each slot (position,
// then name bytes): the 10 most frequent values, numeric count, min, max, mean, p50,
// p90, p99 when numbers were seen, `other` the untracked occurrences.
std::vector<TemplateValues> summarise_values(const ValueCollector& values);

// Comparison of run 0 and run 1: per chosen template and slot, the values new in run
// 1 and gone from run 0 (10 at most each), the distinct counts and the cap flag.
// Fails with "comparing the values needs exactly two runs" for another run count.
Result<std::vector<TemplateValueChange>> compare_values(const ValueCollector& values);

}  // namespace tessera
