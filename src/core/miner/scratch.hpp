// ScratchCounters: the per-thread counters of the indexed selection (search.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/miner/leaf_index.hpp"

namespace tessera {

// One position of the indexed selection: its postings for the record's token.
struct IndexPair {
  uint32_t length;
  uint32_t position;
  LeafIndex::Postings postings;
};

// Per-thread counters for the indexed selection: one stamp and one count per
// template, reset in constant time by advancing a generation.
class ScratchCounters {
 public:
  // Grows the arrays to `template_count`, empties the touched list and starts a new
  // generation (clearing all stamps only when the generation wraps).
  void reset(size_t template_count);
  // Counts one more posting of `t` and returns its count; 0, without counting, when
  // `t` was visited (first_visit) in this generation.
  uint32_t tally(TemplateId t) {
    Slot& s = slots_[t];
    if (s.stamp != generation_) {
      s = {generation_, 1};
      touched_.push_back(t);
      return 1;
    }
    return s.count == 0 ? 0 : ++s.count;
  }
  uint32_t get(TemplateId t) const { return slots_[t].stamp == generation_ ? slots_[t].count : 0; }
  // Marks `t` as touched (with count 0); true the first time in this generation.
  bool first_visit(TemplateId t) {
    Slot& s = slots_[t];
    if (s.stamp == generation_) return false;
    s = {generation_, 0};
    touched_.push_back(t);
    return true;
  }
  const std::vector<TemplateId>& touched() const { return touched_; }
  // Reused buffer for the selection's (posting length, position) pairs.
  std::vector<IndexPair>& pairs() { return pairs_; }
  // Reused buffer for the templates the indexed selection counted often enough.
  std::vector<TemplateId>& candidates() { return candidates_; }
  // Reused buffer for a key of the few-constants index.
  std::string& key() { return key_; }

  // The calling thread's counters. Borrowed for one search; never nested.
  static ScratchCounters& local();

 private:
  // A template's stamp and count side by side: with many templates, counting the
  // postings of a long list costs one cache miss per template, not two.
  struct Slot {
    uint32_t stamp;
    uint32_t count;
  };
  std::vector<Slot> slots_;
  std::vector<TemplateId> touched_;
  std::vector<IndexPair> pairs_;
  std::vector<TemplateId> candidates_;
  std::string key_;
  uint32_t generation_ = 0;
};

}  // namespace tessera
