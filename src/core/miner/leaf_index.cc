/*
 * Keeps template ids per token position, keyed by a hash of the token: a sorted vector of (hash,
 * id) entries plus an unsorted tail of recent additions, grouped by hash, with a 64-bit mask of
 * low hash bits. add puts ids in the tail and merges it into the sorted vector once it grows too
 * large. A merge also rebuilds a bucket directory over the top hash bits for large vectors. remap
 * rewrites ids after eviction and ends in a merge.
 */
#include "core/miner/leaf_index.hpp"

#include <algorithm>


namespace tessera {
namespace {

// Hash first, then id, so entries of one hash sit together; std::merge needs both inputs in this
// order.
bool before(const LeafIndex::Entry& a, const LeafIndex::Entry& b) {
  return a.hash != b.hash ? a.hash < b.hash : a.id < b.id;
}

}  // namespace

void LeafIndex::merge_recent(Position& pos) {
  std::vector<Entry> recent;
  recent.reserve(pos.recent_count);
  for (const auto& [hash, ids] : pos.recent)
    for (TemplateId id : ids) recent.push_back({hash, id});
  std::sort(recent.begin(), recent.end(), before);
  std::vector<Entry> merged;
  merged.reserve(pos.sorted.size() + recent.size());
  std::merge(pos.sorted.begin(), pos.sorted.end(), recent.begin(), recent.end(), std::back_inserter(merged), before);
  pos.sorted = std::move(merged);
  pos.recent = {};
  pos.recent_count = 0;
  pos.recent_mask = 0;
  pos.directory.clear();
  pos.bits = 0;
  const size_t n = pos.sorted.size();
  if (n < kMinDirectory) {
    pos.directory.shrink_to_fit();
    return;
  }
  while ((size_t{4} << pos.bits) < n) ++pos.bits;
  pos.directory.assign((size_t{1} << pos.bits) + 1, 0);
  pos.directory.shrink_to_fit();
  // Counts go one slot ahead, so the prefix sum leaves in slot b the start of bucket b and n in
  // the last slot.
  for (const Entry& e : pos.sorted) ++pos.directory[(e.hash >> (32 - pos.bits)) + 1];
  for (size_t b = 1; b < pos.directory.size(); ++b) pos.directory[b] += pos.directory[b - 1];
}

void LeafIndex::add(size_t p, std::string_view token, TemplateId id) {
  Position& pos = positions_[p];
  const uint32_t h = hash(token);
  pos.recent[h].push_back(id);
  pos.recent_mask |= uint64_t{1} << (h & 63);
  // The threshold grows with the sorted size, so each merge's linear cost is spread over many
  // adds.
  if (++pos.recent_count > std::max(kMinTail, pos.sorted.size() / 32)) merge_recent(pos);
}

void LeafIndex::remap(const std::vector<TemplateId>& remap) {
  for (Position& pos : positions_) {
    size_t out = 0;
    for (const Entry& e : pos.sorted) {
      const TemplateId to = remap[e.id];
      if (to != UINT32_MAX) pos.sorted[out++] = {e.hash, to};
    }
    pos.sorted.resize(out);
    uint32_t kept = 0;
    for (auto& [hash, ids] : pos.recent) {
      size_t n = 0;
      for (TemplateId id : ids)
        if (remap[id] != UINT32_MAX) ids.data()[n++] = remap[id];
      ids.resize(n);
      kept += static_cast<uint32_t>(n);
    }
    pos.recent_count = kept;  // the mask may keep bits of emptied lists: merging clears it
    // Merging rebuilds the directory for what is left and drops emptied lists.
    merge_recent(pos);
    pos.sorted.shrink_to_fit();
  }
}

}  // namespace tessera
