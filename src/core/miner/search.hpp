// Selection of the preferred qualifying template among candidates of one token count,
// shared by learning (Miner::add, Miner::search), merging and matching without
// learning.
//
// Similarity of a template and a record of the same token count n: the number of
// positions where the template holds a constant equal, byte for byte, to the record's
// token; "<*>" never scores. A template qualifies with score >= required, where
// required = ceil(n * threshold_micro / 1000000). Preference: higher score, then more
// wildcards, then the lower id.
//
// Two selections give the same answer: the linear walk over a list, and the indexed
// selection over an inverted index (leaf index or per-length index), which visits
// only templates found in the posting lists of a few of the record's tokens: a
// template scoring s is in the list of at least one of any n - s + 1 positions, so
// once a good template raised the bar, a handful of positions settles the search.
//
// `Toks` is TokenizedText or TokenSeq: anything with size() and token(i).
// Thread-safety: both only read the miner; the indexed one borrows the calling
// thread's ScratchCounters for the length of the call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/miner/model.hpp"

namespace tessera {

// The preferred qualifying template met so far by a selection, with its score.
struct Best {
  TemplateId id = 0;
  uint64_t score = 0;
  uint32_t wildcards = 0;
  bool found = false;

  // Takes template `t`, of score `s` and `w` wildcards, when it is preferred to the
  // one held: higher score, then more wildcards, then the lower id.
  bool take(TemplateId t, uint64_t s, uint32_t w) {
    if (!found || s > score || (s == score && (w > wildcards || (w == wildcards && t < id)))) {
      id = t;
      score = s;
      wildcards = w;
      found = true;
      return true;
    }
    return false;
  }
  std::optional<TemplateId> selected() const {
    if (!found) return std::nullopt;
    return id;
  }
};

// The indexed selections walk posting lists up to this length as soon as they look
// them up; longer ones wait until the short ones did not settle the search.
inline constexpr size_t kShortPostings = 16;

// ceil(n * threshold_micro / 1000000) in integers; 0 when either is 0.
uint64_t required_score(uint64_t n, uint64_t threshold_micro);

// Walks `ids` (in id order) with the early abandon and the perfect-match stop.
template <class Toks>
std::optional<TemplateId> select_linear(const Miner& miner, std::span<const TemplateId> ids,
                                        const Toks& tokens, uint64_t required);

// Pigeonhole selection over `index`, whose templates all have tokens.size() tokens;
// `required` must be > 0. Postings are only leads: every template met is scored on
// its current tokens.
template <class Toks>
std::optional<TemplateId> select_indexed(const Miner& miner, const LeafIndex& index,
                                         const Toks& tokens, uint64_t required);

// Adds template `id` to `index`: each constant token appended to the posting list of
// its position and token. `index` must have one map per token of the template.
void index_template(LeafIndex& index, TemplateId id, const TokenSeq& tokens);
// Adds template `id`, which has at most 3 constant tokens, to a few-constants index
// under the key of its constants.
void index_few_constants(FewConstantsIndex& few, TemplateId id, const TokenSeq& tokens);

}  // namespace tessera
