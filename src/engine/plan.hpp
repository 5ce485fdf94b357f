// The execution plan: the request's runs as an ordered list of work items (whole
// sources, or byte ranges of large plain files), built before any record is read,
// and the choice of the strategy that actually runs.
//
// Items are in plan order: runs in request order, within a run its inputs in
// request order, within a split file its ranges by ascending offset. Probing reads
// at most four bytes and the size of each source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engine/request.hpp"
#include "io/source.hpp"

namespace tessera {

struct WorkItem {
  TimeWindow window;  // the run's window, or an open one
  std::string path;   // as given; "-" is standard input
  uint64_t size = 0;  // whole-source size as probed (compressed size, 0 for stdin)
  SourceKind kind = SourceKind::Plain;
  uint32_t run = 0;
  uint64_t start = 0;
  std::optional<uint64_t> end;  // exclusive; none: to the end of the source
  // When set, the item's bytes are read from this stream instead of `path`: it holds
  // the source's bytes from the item's reading offset (start - 1, or 0) on.
  std::string stream;
};

struct ExecutionPlan {
  std::vector<WorkItem> items;
  size_t run_count = 0;
  std::vector<uint64_t> run_bytes;  // probed sizes per run, each file once
  // Items of the whole plan: items.size(), unless the request selected one item.
  size_t cut_items = 0;
};

// The most work items a plan may hold: a tiny `chunk_bytes` would otherwise build
// one item per few bytes of input (about 100 bytes of memory each).
inline constexpr uint64_t kMaxPlanItems = uint64_t{1} << 20;

// Probes every input in plan order and cuts sized plain files larger than
// `chunk_bytes` into ranges when `split` is set. Files that are not sized (pipes,
// devices, files of /proc) become one item whatever their reported size; only an
// empty sized plain file yields no item. Errors: "chunk size must be positive"
// (split with chunk_bytes 0, before any probe); "chunk size {} is too small: the
// plan would hold more than 1048576 work items"; or the first failing probe's
// Source error. When the request selects one item (`execution.item`), the files are
// cut as with `split` set and only that item is kept ("work item {} is beyond the
// {} items of the plan" otherwise); `cut_items` keeps the count of the whole plan.
// With `execution.item_stream` the one input is taken as a plain file of
// `execution.item_size` bytes without being opened, and the kept item reads the
// stream ("a work item read from a stream needs item, item_size and a request of
// one input" otherwise; "a work item read from a stream is read once: no recount,
// no values" with a second pass).
Result<ExecutionPlan> build_plan(const MineRequest& request, bool split, uint64_t chunk_bytes);

// What runs after the capacity rule and the plan bent the requested strategy.
struct StrategyChoice {
  Strategy run = Strategy::Sequential;  // Sequential or Chunked
  uint64_t threads = 1;          // workers of chunked mining and of a parallel second pass
  bool adaptive_probe = false;   // chunked with the adaptive probe
  bool parallel_second_pass = false;
};

// The capacity rule, decided before the plan is built: evict with "chunked" is an
// error; evict with "adaptive" runs as "sequential". Returns the strategy to plan
// for (whether files may be split follows from it).
Result<Strategy> strategy_for_capacity(Strategy requested, OnFull on_full);

// The rest of the choice, with the plan in hand. `requested` is the request's own
// strategy; `planned` what strategy_for_capacity returned; `loaded_templates` the
// template count of a loaded state, if any.
StrategyChoice choose_strategy(const ExecutionSettings& settings, Strategy planned, OnFull on_full,
                               std::optional<uint64_t> loaded_templates, const ExecutionPlan& plan);

}  // namespace tessera
