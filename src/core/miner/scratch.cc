/*
 * ScratchCounters' reset and per-thread instance. A reset only advances generation_, and it clears
 * every stamp when generation_ wraps to zero.
 */
#include "core/miner/scratch.hpp"

#include <algorithm>

namespace tessera {

void ScratchCounters::reset(size_t template_count) {
  if (slots_.size() < template_count) slots_.resize(template_count, Slot{0, 0});
  touched_.clear();
  // Generation 0 is skipped, because freshly grown slots carry stamp 0.
  if (++generation_ == 0) {
    std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
    generation_ = 1;
  }
}

ScratchCounters& ScratchCounters::local() {
  thread_local ScratchCounters scratch;
  return scratch;
}

}  // namespace tessera
