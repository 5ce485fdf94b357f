// Matching without learning: assigns a tokenized record to one of the miner's
// templates and changes nothing but the lazily built per-length indexes.
//
// Similar mode: the search of learning (tree descent, leaf selection); when the tree
// path finds nothing, every template of the record's token count competes, through
// the per-length inverted index for 16 or more templates. Exact mode: a template fits
// when each of its constant tokens equals the record's token there; the fit with the
// fewest wildcards wins, then the lower id. With 16 or more templates the exact mode
// skips the three longest posting lists: a fit with 4 or more constants has one of
// them among the remaining positions, and a fit with at most 3 constants is met
// there too or, when all its constants lie at the skipped positions, through the
// few-constants index keyed by the record's tokens at those positions (templates
// without constants are listed apart). No record walks the whole few-constants list,
// so a state of many short templates costs a few lookups per record.
//
// Thread-safety: shared access to the miner; many threads may match at once, each
// with its own ScratchCounters.
#pragma once

#include <cstdint>

#include "core/miner/model.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

struct MatchOutcome {
  bool matched = false;
  TemplateId id = 0;      // when matched
  uint64_t tokens = 0;    // the record's token count (grouping of unmatched records)
};

MatchOutcome match(const Miner& miner, const TokenizedText& tokens, bool exact);

}  // namespace tessera
