// The chunked strategy: the work items of a plan mined on several threads, every
// item into a miner of its own, the item miners merged strictly in plan order into
// one result miner on the calling (collecting) thread. The same machinery,
// run_in_plan_order, serves any parallel pass whose per-item outcomes are merged in
// plan order.
//
// Thread model: W workers claim jobs by an atomic counter; a worker does not start a
// job more than 2 x W jobs ahead of the last merged one, which bounds the unmerged
// outcomes alive whatever the number of items. Outcomes travel to the collecting
// thread through one channel; the collecting thread waits on it at most 100 ms at a
// time, testing for cancellation (and for an adaptive abort) on every time-out.
// Every worker is joined before the call returns, on success, error or cancellation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/miner/model.hpp"
#include "engine/config.hpp"
#include "engine/counting.hpp"
#include "engine/plan.hpp"
#include "engine/result.hpp"
#include "io/progress.hpp"

namespace tessera {

// The sink every worker reads through: forwards to the caller's sink (which may be
// null) and answers cancelled() as soon as the run has ended for another reason, so a
// worker stops at its reader's next progress test instead of finishing its item.
class WorkerSink final : public ProgressSink {
 public:
  WorkerSink(ProgressSink* inner, const std::atomic<bool>& stop) : inner_(inner), stop_(stop) {}
  void report(uint64_t bytes) override {
    if (inner_) inner_->report(bytes);
  }
  bool cancelled() override {
    return stop_.load(std::memory_order_relaxed) || (inner_ && inner_->cancelled());
  }

 private:
  ProgressSink* inner_;
  const std::atomic<bool>& stop_;
};

// Shared by every thread of an adaptive run: sums the bytes reported and, once the
// probe has tripped, answers cancelled() so that every reader stops.
class AdaptiveProbe final : public ProgressSink {
 public:
  explicit AdaptiveProbe(ProgressSink* inner) : inner_(inner) {}
  void report(uint64_t bytes) override {
    sum_.fetch_add(bytes, std::memory_order_relaxed);
    if (inner_) inner_->report(bytes);
  }
  bool cancelled() override {
    return aborted() || (inner_ && inner_->cancelled());
  }
  void abort() { abort_.store(true, std::memory_order_release); }
  bool aborted() const { return abort_.load(std::memory_order_acquire); }
  uint64_t bytes() const { return sum_.load(std::memory_order_relaxed); }
  const std::atomic<bool>& abort_flag() const { return abort_; }

 private:
  ProgressSink* inner_;
  std::atomic<uint64_t> sum_{0};
  std::atomic<bool> abort_{false};
};

// The probe's rule: right after the 10000th record of the first item, more than 3000
// templates mean the input is too varied for chunked mining to pay off.
inline constexpr uint64_t kProbeRecords = 10000;
inline constexpr size_t kProbeTemplates = 3000;

// Worker count for `jobs` jobs and a thread setting: min(max(jobs, 1), max(threads, 1)).
inline size_t worker_count(size_t jobs, uint64_t threads) {
  return static_cast<size_t>(std::min<uint64_t>(std::max<size_t>(jobs, 1), std::max<uint64_t>(threads, 1)));
}

// How a parallel pass ended when it did not fail.
enum class PassEnd { Done, Abandoned };

// Runs jobs 0..jobs-1 on `workers` threads and merges their outcomes strictly in job
// order on the calling thread. `job(j, sink)` runs on a worker and returns the job's
// outcome or its error, reading through `sink`; `merge(j, outcome)` runs on the
// calling thread, once per job, in order. `cancel` is asked on every 100 ms time-out;
// `abort` (may be null) abandons the pass when set. The first error to reach the
// calling thread ends the pass with that error. Exceptions in a job become an
// internal failure; a thread that cannot be started ends the pass the same way.
template <class Outcome, class Job, class Merge>
Result<PassEnd> run_in_plan_order(size_t jobs, size_t workers, ProgressSink* cancel,
                                  const std::atomic<bool>* abort, Job&& job, Merge&& merge) {
  struct Message {
    size_t job;
    Result<Outcome> outcome;
  };
  std::atomic<size_t> next{0};
  std::atomic<size_t> merged{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Message> channel;
  const size_t window = 2 * workers;
  WorkerSink sink(cancel, stop);
  auto aborted = [&] { return abort && abort->load(std::memory_order_acquire); };

  auto send = [&](size_t j, Result<Outcome> outcome) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop.load(std::memory_order_relaxed)) return;  // the collector has gone: drop it
      channel.push_back(Message{j, std::move(outcome)});
    }
    ready.notify_one();
  };
  auto worker = [&] {
    for (;;) {
      const size_t j = next.fetch_add(1, std::memory_order_relaxed);
      if (j >= jobs) return;
      while (j >= merged.load(std::memory_order_acquire) + window) {
        if (stop.load(std::memory_order_relaxed)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (stop.load(std::memory_order_relaxed)) return;
      try {
        send(j, job(j, static_cast<ProgressSink&>(sink)));
      } catch (const std::exception& e) {
        send(j, EngineError::message(std::string("internal failure in a worker thread: ") + e.what()));
      } catch (...) {
        send(j, EngineError::message("internal failure in a worker thread"));
      }
    }
  };

  std::optional<Result<PassEnd>> end;
  {
    std::vector<std::jthread> threads;  // joined when this scope closes, after `stop` is set
    auto finish = [&](Result<PassEnd> r) {
      {
        std::lock_guard<std::mutex> lock(mu);
        stop.store(true, std::memory_order_relaxed);
        channel.clear();
      }
      end.emplace(std::move(r));
    };
    try {
      threads.reserve(workers);
      for (size_t w = 0; w < workers; ++w) threads.emplace_back(worker);
    } catch (const std::exception& e) {
      finish(EngineError::message(std::string("cannot start a worker thread: ") + e.what()));
    }

    std::map<size_t, Outcome> pending;
    // Cancellation is tested on every time-out, and also between messages when they
    // arrive so often that the wait never times out.
    auto last_test = std::chrono::steady_clock::now();
    auto cancelled = [&] {
      last_test = std::chrono::steady_clock::now();
      return cancel && cancel->cancelled();
    };
    try {
      std::deque<Message> batch;
      while (!end && merged.load(std::memory_order_relaxed) < jobs) {
        {
          std::unique_lock<std::mutex> lock(mu);
          if (ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return !channel.empty(); }))
            batch.swap(channel);
        }
        if (batch.empty()) {
          if (aborted()) {
            finish(PassEnd::Abandoned);
          } else if (cancelled()) {
            finish(EngineError::cancelled());
          }
          continue;
        }
        if (aborted()) {
          finish(PassEnd::Abandoned);
          continue;
        }
        if (std::chrono::steady_clock::now() - last_test >= std::chrono::milliseconds(100) && cancelled()) {
          finish(EngineError::cancelled());
          continue;
        }
        for (; !batch.empty() && !end; batch.pop_front()) {
          Message& msg = batch.front();
          if (!msg.outcome.ok()) {
            finish(std::move(msg.outcome).error());
            break;
          }
          pending.emplace(msg.job, std::move(msg.outcome).value());
          while (!pending.empty() && pending.begin()->first == merged.load(std::memory_order_relaxed)) {
            auto node = pending.extract(pending.begin());
            merge(node.key(), std::move(node.mapped()));
            merged.fetch_add(1, std::memory_order_release);
          }
        }
        batch.clear();
      }
    } catch (const std::exception& e) {
      // The workers must still be told to stop before the scope joins them.
      finish(EngineError::message(std::string("internal failure while merging: ") + e.what()));
    }
    if (!end) finish(PassEnd::Done);
  }
  return std::move(*end);
}

// What chunked mining hands back to the driver: the merged miner with the summed
// counters, the worker count and the merge time; or, when the adaptive probe tripped,
// only the bytes the attempt reported.
struct ChunkedResult {
  bool abandoned = false;
  uint64_t abandoned_bytes = 0;
  std::unique_ptr<Miner> miner;
  std::vector<RunCounters> counters;
  std::vector<uint64_t> item_lines;  // lines counted per plan item, in plan order
  size_t threads = 0;
  double merge_seconds = 0;
};

// Mines `plan` on up to settings.threads workers. `restored` is the loaded state's
// miner or null; with it the result starts from it and every item from a fork of it.
// Without it and with settings.warm_start and more than one item, item 0 is mined
// first alone and the others start from a fork of its miner. `probe` arms the
// adaptive probe on the first item of a run without a loaded state.
Result<ChunkedResult> mine_chunked(const CompiledConfig& config, const ExecutionPlan& plan,
                                   std::unique_ptr<Miner> restored, const ExecutionSettings& settings,
                                   ProgressSink* progress, bool probe);

// The counting pass over every item of `plan` on up to `threads` workers: each item
// counted into a CountedRuns of its own (CountScope::Item), the item outcomes merged
// in plan order into the total (CountScope::Total), so the result equals the
// sequential pass's whatever the number of threads.
Result<CountedRuns> count_pass_parallel(const CompiledConfig& config, const ExecutionPlan& plan,
                                        const Miner& miner, const CountOptions& options, uint64_t threads,
                                        ProgressSink* progress);

// Swallows the first `budget` reported bytes and passes the rest on: the sequential
// retry after an abandoned adaptive attempt re-reads what the attempt already
// reported, and the caller's progress must not count it twice.
class ProgressBudget final : public ProgressSink {
 public:
  ProgressBudget(ProgressSink* inner, uint64_t budget) : inner_(inner), budget_(budget) {}
  void report(uint64_t bytes) override {
    const uint64_t swallowed = std::min(bytes, budget_);
    budget_ -= swallowed;
    if (bytes > swallowed && inner_) inner_->report(bytes - swallowed);
  }
  bool cancelled() override { return inner_ && inner_->cancelled(); }

 private:
  ProgressSink* inner_;
  uint64_t budget_;  // the sequential strategy reports from one thread
};

}  // namespace tessera
