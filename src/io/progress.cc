#include "io/progress.hpp"

#include <algorithm>

namespace tessera {

Status ProgressMeter::report_step(uint64_t position) {
  position = std::clamp(position, low_, high_);
  if (position < reported_ + kProgressStep) return {};
  sink_->report(position - reported_);
  reported_ = position;
  if (sink_->cancelled()) return EngineError::cancelled();
  return {};
}

void ProgressMeter::finish(uint64_t position) {
  if (sink_ == nullptr) return;
  position = std::clamp(position, low_, high_);
  if (position > reported_) {
    sink_->report(position - reported_);
    reported_ = position;
  }
  // The last answer is not acted upon: the reading is complete.
  (void)sink_->cancelled();
}

}  // namespace tessera
