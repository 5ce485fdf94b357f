/*
 * Hashes values, and keeps per-set entries plus a pool-wide entry total. `record` is the one path
 * by which entries enter a set. It adds to the count of a known hash. Otherwise it caps the set at
 * its own limit, or caps the largest set when the pool's budget is spent, before appending.
 * `merge` replays another set through `record`, and `presence_difference` reads two finished sets.
 */
#include "core/presence.hpp"

#include <algorithm>
#include <cstring>

#include "core/values.hpp"

namespace tessera {

uint64_t presence_hash(std::string_view v) {
  // FNV-1a over the bytes, then the SplitMix64 finaliser so that the low bits (which
  // the hash map uses) depend on every byte.
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : v) h = (h ^ c) * 0x100000001b3ull;
  h ^= v.size();
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

PresenceSet::Entry* PresenceSet::find(uint64_t hash) {
  auto it = index_.find(hash);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

void PresenceSet::append(uint64_t hash, std::string_view value, uint32_t count) {
  // Stored bytes are cut to kValueBytes, and the length is written as a single byte that `value`
  // reads back as unsigned char.
  value = value.substr(0, kValueBytes);
  // The index is taken before the push, so it is the new entry's position in `entries_`.
  index_.emplace(hash, static_cast<uint32_t>(entries_.size()));
  entries_.push_back({hash, count, static_cast<uint32_t>(arena_.size())});
  arena_.push_back(static_cast<char>(value.size()));
  arena_.append(value);
  peak_ = std::max(peak_, entries_.size());
}

size_t PresenceSet::cap() {
  // The count is returned so the pool can subtract it from its `total_`.
  const size_t dropped = entries_.size();
  peak_ = std::max(peak_, dropped);
  capped_ = true;
  index_ = {};
  entries_ = {};
  arena_ = {};
  return dropped;
}

uint32_t PresencePool::add_set() {
  sets_.emplace_back();
  return static_cast<uint32_t>(sets_.size() - 1);
}

void PresencePool::record(uint32_t id, uint64_t hash, std::string_view value, uint32_t count) {
  PresenceSet& s = sets_[id];
  if (s.capped_) return;
  if (PresenceSet::Entry* e = s.find(hash)) {
    // Saturates: a count of UINT32_MAX - 1 plus 5 stays at UINT32_MAX.
    e->count = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{e->count} + count, UINT32_MAX));
    return;
  }
  if (s.size() >= kMaxPresenceEntries) {
    total_ -= s.cap();
    return;
  }
  if (total_ >= budget_) {
    // The largest set goes (the first of equals, so that the choice is fixed).
    size_t largest = 0;
    // Strict `>` keeps the lowest index among equal sizes.
    for (size_t i = 1; i < sets_.size(); ++i)
      if (sets_[i].size() > sets_[largest].size()) largest = i;
    total_ -= sets_[largest].cap();
    // The largest set may be `s` itself, and then this value is dropped as well.
    if (s.capped_) return;
  }
  s.append(hash, value, count);
  ++total_;
}

void PresencePool::merge(uint32_t id, const PresenceSet& from) {
  PresenceSet& into = sets_[id];
  if (from.capped()) {
    if (!into.capped_) total_ -= into.cap();
    into.peak_ = std::max(into.peak_, from.peak());
    return;
  }
  // Entries are replayed in first-seen order, so budget and caps apply as for fresh values.
  for (const PresenceSet::Entry& e : from.entries()) record(id, e.hash, from.value(e), e.count);
}

PresenceDifference presence_difference(const PresenceSet& a, const PresenceSet& b, size_t keep) {
  PresenceDifference out;
  for (const PresenceSet::Entry& e : a.entries()) {
    if (b.contains(e.hash)) continue;
    ++out.count;
    out.top.emplace_back(a.value(e), e.count);
  }
  auto before = [](const auto& x, const auto& y) { return x.second != y.second ? x.second > y.second : x.first < y.first; };
  const size_t n = std::min(keep, out.top.size());
  // Only the first `n` places are sorted; the rest are cut off next.
  std::partial_sort(out.top.begin(), out.top.begin() + static_cast<ptrdiff_t>(n), out.top.end(), before);
  out.top.resize(n);
  return out;
}

}  // namespace tessera
