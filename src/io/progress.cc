#include "io/progress.hpp"

#include <algorithm>

namespace tessera {

Status ProgressMeter::report_step(uint64_t position) {
  position = std::clamp(position, low_, high_);
  if (position < reported_ + kProgressStep) return {};
  sink_->report(position - reported_);
  reported_ = position;
  return check_.ask();
}

Status ProgressMeter::finish(uint64_t position) {
  if (sink_ == nullptr) return {};
  if (check_.stopped()) return EngineError::cancelled();
  position = std::clamp(position, low_, high_);
  if (position > reported_) {
    sink_->report(position - reported_);
    reported_ = position;
  }
  // Honoured even though the reading is complete: a Ctrl-C during the last
  // stretch, or a progress callable that failed on its only call, must not end
  // in a normal result.
  return check_.ask();
}

}  // namespace tessera
