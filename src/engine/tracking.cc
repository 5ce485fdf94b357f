/*
 * Validates a request's tracking settings and, after mining, turns item-relative record places
 * into line numbers in their files, giving the result the item paths those places name.
 * finish_tracking needs the same plan and item_lines that mining used, since places carry plan
 * indexes.
 */
#include "engine/tracking.hpp"

#include <string>

namespace tessera {

Result<Tracking> tracking_for(const MineRequest& request) {
  Tracking t;
  if (request.timeline_s) {
    if (*request.timeline_s == 0) return EngineError::message("timeline bucket must be at least one second");
    if (*request.timeline_s > kMaxBucketSeconds)
      return EngineError::message("timeline bucket of " + std::to_string(*request.timeline_s) +
                                  " seconds is too wide");
    // The bound on kMaxBucketSeconds keeps this microsecond product within a signed 64-bit value.
    t.bucket_us = static_cast<int64_t>(*request.timeline_s) * 1000000;
  }
  t.locate = request.locations;
  return t;
}

void resolve_places(std::vector<FrozenTemplate>& templates, const ExecutionPlan& plan,
                    const std::vector<uint64_t>& item_lines) {
  // Lines before each item in its file: the items of one file follow each other in
  // plan order, the first of them starting at offset 0.
  std::vector<uint64_t> base(plan.items.size(), 0);
  for (size_t i = 1; i < plan.items.size() && i <= item_lines.size(); ++i) {
    const WorkItem& item = plan.items[i];
    const WorkItem& prev = plan.items[i - 1];
    // A later range of the same file continues its predecessor's count: for ranges of 100 and 80
    // lines, the third range's base is 180. An item starting at offset 0 starts again from 0.
    if (item.start != 0 && item.run == prev.run && item.path == prev.path) base[i] = base[i - 1] + item_lines[i - 1];
  }
  auto resolve = [&](RecordAt& at) {
    if (!at.known()) return;
    if (at.item >= item_lines.size() || at.item >= base.size()) {
      at = RecordAt{};
      return;
    }
    at.line += base[at.item] + 1;
  };
  for (FrozenTemplate& t : templates)
    for (RunStats& s : t.runs) {
      resolve(s.first_at);
      resolve(s.last_at);
    }
}

void finish_tracking(EngineResult& result, const MineRequest& request, const ExecutionPlan& plan,
                     const std::vector<uint64_t>& item_lines) {
  result.timeline_s = request.timeline_s.value_or(0);
  result.locations = request.locations;
  if (!request.locations) return;
  resolve_places(result.templates, plan, item_lines);
  if (result.new_templates) resolve_places(*result.new_templates, plan, item_lines);
  if (result.unparsed_templates) resolve_places(*result.unparsed_templates, plan, item_lines);
  result.item_paths.reserve(plan.items.size());
  for (const WorkItem& item : plan.items) result.item_paths.push_back(item.path);
}

}  // namespace tessera
