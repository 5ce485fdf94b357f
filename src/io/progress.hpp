// ProgressSink: how a reader talks back to its caller while it consumes input. The
// Python boundary implements it (it calls the user's progress callable and checks
// for pending signals); tests and in-memory readers pass none.
//
// Thread-safety: an implementation must accept calls from several reader threads
// at once. Once cancelled() has answered true it keeps answering true.
#pragma once

#include <cstdint>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace tessera {

class ProgressSink : public Canceller {
 public:
  // `bytes` of input consumed since this reader's previous report.
  virtual void report(uint64_t bytes) = 0;
};

// Bytes between two progress reports of one reader.
inline constexpr uint64_t kProgressStep = 1 << 20;

// The progress rule of one reader: after each line the reader passes the stream
// position it has reached; every kProgressStep bytes the sink gets a report and is
// asked whether to stop, and between reports it is asked at least every
// kCancelInterval (a line may take long to mine, and the reader itself asks while
// it refills or waits for input through cancel()). `finish` makes the last report
// and asks once more: a stop asked for at the very end is honoured too. Positions are clamped into [low, high] so that readers of
// adjacent byte ranges of one file together report exactly its size.
//
// A meter belongs to one reader (one thread). A null sink makes it inert.
class ProgressMeter {
 public:
  ProgressMeter(ProgressSink* sink, uint64_t low, uint64_t high = UINT64_MAX)
      : sink_(sink), low_(low), high_(high), reported_(low), check_(sink) {}

  // The reader has consumed the stream up to `position`. Cancelled when the sink
  // asks to stop.
  Status advance(uint64_t position) {
    if (sink_ == nullptr) return {};
    if (check_.stopped()) return EngineError::cancelled();  // stopped inside a record
    if (position < reported_ + kProgressStep) return check_.tick_every(8);
    return report_step(position);
  }
  // Reports what is left up to `position` and asks cancelled() once more.
  Status finish(uint64_t position);

  // The time-based check of this reader, for its source and line reader.
  CancelCheck* cancel() { return &check_; }

 private:
  Status report_step(uint64_t position);

  ProgressSink* sink_;
  uint64_t low_, high_;
  uint64_t reported_;
  CancelCheck check_;
};

}  // namespace tessera
