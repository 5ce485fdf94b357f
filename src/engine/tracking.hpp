// What a mining, matching or checking call keeps beyond the counts when it asks for
// it: counts per time bucket (`timeline`, a width in seconds) and the places of each
// template's first and last record (`locations`).
//
// The reading steps count both in the same pass as the totals (RunStats, Tracking).
// A place is kept as (plan item, line index within what that item counted, offset),
// because an item that starts inside a file cannot know how many lines come before
// it; once the pass is over, resolve_places turns the index into the line number in
// the file from the line counts of the items before it, which the rules of record
// assembly make exact: every physical line is counted by exactly one item.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/freeze.hpp"
#include "core/miner/model.hpp"
#include "engine/plan.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"

namespace tessera {

// Widest bucket: a width whose microseconds still fit a signed 64-bit count.
inline constexpr uint64_t kMaxBucketSeconds = 9223372036854ULL;

// The Tracking settings of a request (no place yet), or a Message error: "timeline
// bucket must be at least one second" for 0, "timeline bucket of {} seconds is too
// wide" past kMaxBucketSeconds.
Result<Tracking> tracking_for(const MineRequest& request);

// Turns the item-relative places of `templates` into line numbers in their files
// (from 1): `item_lines` holds the lines counted by each item of `plan`, in plan
// order. Places of items beyond `item_lines` are forgotten.
void resolve_places(std::vector<FrozenTemplate>& templates, const ExecutionPlan& plan,
                    const std::vector<uint64_t>& item_lines);

// resolve_places over every template list of `result`, and what the encoder needs
// to show them: the request's settings and the path of every plan item.
void finish_tracking(EngineResult& result, const MineRequest& request, const ExecutionPlan& plan,
                     const std::vector<uint64_t>& item_lines);

}  // namespace tessera
