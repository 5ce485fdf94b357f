// Cancellation by time: long work asks its caller whether to stop at least every
// kCancelInterval, whatever the amount of input it consumes. The question itself
// may be costly (the Python boundary takes the interpreter lock to run signal
// handlers), so a CancelCheck asks only when the interval has passed; between
// questions a check costs one read of the monotonic clock.
//
// Thread-safety: a Canceller must accept questions from several threads; a
// CancelCheck belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/error.hpp"

namespace tessera {

class Canceller {
 public:
  virtual ~Canceller() = default;
  // True when the caller wants the work stopped. Once true, stays true.
  virtual bool cancelled() = 0;
};

// The longest stretch of work between two questions, and the wait of a blocking
// read between two questions.
inline constexpr std::chrono::milliseconds kCancelInterval{50};

class CancelCheck {
 public:
  // A null canceller makes the check inert.
  explicit CancelCheck(Canceller* canceller = nullptr)
      : canceller_(canceller), next_(std::chrono::steady_clock::now() + kCancelInterval) {}

  // Asks the canceller when the interval has passed since the last question.
  Status tick() {
    if (canceller_ == nullptr) return {};
    auto now = std::chrono::steady_clock::now();
    if (now < next_) return {};
    return ask(now);
  }
  // Asks the canceller now.
  Status ask() { return canceller_ ? ask(std::chrono::steady_clock::now()) : Status{}; }
  // Ticks on every `every`-th call only: for loops whose steps are very cheap.
  Status tick_every(uint32_t every) {
    if (++calls_ < every) return {};
    calls_ = 0;
    return tick();
  }
  // For loops that cannot return a Status: ticks, and true once cancelled (it then
  // stays true, see stopped()).
  bool stop() {
    if (!stopped_ && !tick().ok()) stopped_ = true;
    return stopped_;
  }
  bool stopped() const { return stopped_; }
  bool active() const { return canceller_ != nullptr; }

 private:
  Status ask(std::chrono::steady_clock::time_point now) {
    next_ = now + kCancelInterval;
    if (canceller_->cancelled()) {
      stopped_ = true;
      return EngineError::cancelled();
    }
    return {};
  }

  Canceller* canceller_;
  std::chrono::steady_clock::time_point next_;
  uint32_t calls_ = 0;
  bool stopped_ = false;
};

}  // namespace tessera
