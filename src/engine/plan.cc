#include "engine/plan.hpp"

#include <algorithm>
#include <string>

namespace tessera {

Result<ExecutionPlan> build_plan(const MineRequest& request, bool split, uint64_t chunk_bytes) {
  const std::optional<uint64_t> selected = request.execution.item;
  // One item of a larger job: the cut must be the one that job's plan makes.
  if (selected) split = true;
  const std::optional<std::string>& stream = request.execution.item_stream;
  if (stream) {
    size_t inputs = 0;
    for (const auto& run : request.runs) inputs += run.size();
    if (!selected || !request.execution.item_size || inputs != 1)
      return EngineError::message("a work item read from a stream needs item, item_size and a request of one input");
    // A stream is read once: a second pass would wait for bytes that never come.
    if (request.recount || request.values)
      return EngineError::message("a work item read from a stream is read once: no recount, no values");
  }
  if (split && chunk_bytes == 0) return EngineError::message("chunk size must be positive");
  ExecutionPlan plan;
  plan.run_count = request.runs.size();
  plan.run_bytes.assign(plan.run_count, 0);
  for (size_t r = 0; r < request.runs.size(); ++r) {
    const TimeWindow window = request.windows.empty() ? TimeWindow{} : request.windows[r];
    for (const std::string& path : request.runs[r]) {
      // The input of a streamed item lies elsewhere (in remote storage): its size
      // comes with the request, and it is plain, since only plain files are cut.
      TESSERA_TRY_ASSIGN(const SourceProbe probe,
                         stream ? Result<SourceProbe>(SourceProbe{SourceKind::Plain, *request.execution.item_size, true})
                                : probe_source(path));
      plan.run_bytes[r] += probe.size;
      WorkItem item{window, path, probe.size, probe.kind, static_cast<uint32_t>(r), 0, std::nullopt};
      if (probe.kind != SourceKind::Plain || !probe.sized) {
        // Standard input, compressed files and streams are read whole, whatever
        // their reported size: a pipe or a file of /proc reports 0 and yet holds
        // lines.
        plan.items.push_back(std::move(item));
      } else if (split && chunk_bytes < probe.size) {
        const uint64_t pieces = probe.size / chunk_bytes + (probe.size % chunk_bytes != 0);
        if (pieces > kMaxPlanItems - plan.items.size())
          return EngineError::message("chunk size " + std::to_string(chunk_bytes) +
                                      " is too small: the plan would hold more than " +
                                      std::to_string(kMaxPlanItems) + " work items");
        for (uint64_t j = 0; j < pieces; ++j) {
          WorkItem piece = item;
          piece.start = j * chunk_bytes;
          if (j + 1 < pieces) piece.end = (j + 1) * chunk_bytes;
          plan.items.push_back(std::move(piece));
        }
      } else if (probe.size > 0) {
        plan.items.push_back(std::move(item));
      }
    }
  }
  plan.cut_items = plan.items.size();
  if (selected) {
    if (*selected >= plan.items.size())
      return EngineError::message("work item " + std::to_string(*selected) + " is beyond the " +
                                  std::to_string(plan.items.size()) + " items of the plan");
    WorkItem keep = std::move(plan.items[*selected]);
    if (stream) keep.stream = *stream;
    plan.items.clear();
    plan.items.push_back(std::move(keep));
  }
  return plan;
}

Result<Strategy> strategy_for_capacity(Strategy requested, OnFull on_full) {
  if (on_full != OnFull::Evict) return requested;
  if (requested == Strategy::Chunked)
    return EngineError::message(
        "on_full='evict' needs the sequential strategy: the least recently used template depends on "
        "the order of every record");
  return Strategy::Sequential;
}

StrategyChoice choose_strategy(const ExecutionSettings& settings, Strategy planned, OnFull on_full,
                               std::optional<uint64_t> loaded_templates, const ExecutionPlan& plan) {
  StrategyChoice c;
  uint64_t threads = std::max<uint64_t>(settings.threads, 1);
  if (loaded_templates) {
    // Every chunk worker holds a copy of the loaded miner: about 300 bytes a
    // template, 1 GiB in all.
    const uint64_t t = *loaded_templates;
    const uint64_t x = t > UINT64_MAX / 300 ? UINT64_MAX : std::max<uint64_t>(1, 300 * t);
    const uint64_t cap = (uint64_t{2147483648} / x) / 2;
    threads = cap == 0 ? 1 : std::min(threads, cap);
  }
  const bool parallel_requested = planned != Strategy::Sequential;
  c.parallel_second_pass = parallel_requested && on_full != OnFull::Evict;
  c.threads = threads;
  const size_t n = plan.items.size();
  if (planned == Strategy::Sequential) {
    c.run = Strategy::Sequential;
  } else if (loaded_templates) {
    c.run = n > 1 ? Strategy::Chunked : Strategy::Sequential;
  } else if (planned == Strategy::Chunked) {
    c.run = Strategy::Chunked;
  } else {  // adaptive
    c.run = n < 2 ? Strategy::Sequential : Strategy::Chunked;
    c.adaptive_probe = c.run == Strategy::Chunked;
  }
  return c;
}

}  // namespace tessera
