#include "core/miner/scratch.hpp"

#include <algorithm>

namespace tessera {

void ScratchCounters::reset(size_t template_count) {
  if (stamps_.size() < template_count) {
    stamps_.resize(template_count, 0);
    counts_.resize(template_count, 0);
  }
  touched_.clear();
  if (++generation_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

ScratchCounters& ScratchCounters::local() {
  thread_local ScratchCounters scratch;
  return scratch;
}

}  // namespace tessera
