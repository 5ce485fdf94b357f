// Matching without learning: assigns a tokenized record to one of the miner's
// templates and changes nothing but the lazily built per-length indexes.
//
// Similar mode: the search of learning (tree descent, leaf selection); when the tree
// path finds nothing, every template of the record's token count competes, through
// the per-length inverted index for 16 or more templates. Exact mode: a template fits
// when each of its constant tokens equals the record's token there; the fit with the
// fewest wildcards wins, then the lower id. With 16 or more templates the exact mode
// walks the posting lists of the record's tokens shortest first, stops as soon as
// no template left unmet can have as many constants as the best fit found, and never
// walks the three longest: a fit whose constants all lie at those positions has at
// most 3 constants, and the few-constants index finds it under the record's tokens
// at a subset of them (at most 8 lookups). No record walks the whole few-constants
// list or a very common token's list, so a state of 100,000 templates costs a few
// short lists per record.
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
