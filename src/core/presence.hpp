// Presence sets: the distinct values of a parameter slot in one run, kept so that
// two runs can be compared (values that appeared, that disappeared, that are shared).
//
// A set keys its values by a fixed, unseeded 64-bit hash of their first 64 bytes, so
// that sets of different runs (and processes) compare by hash; per value it keeps a
// saturating 32-bit count and the bytes, in one arena with a one-byte length prefix.
//
// The sets of one collector (a PresencePool) share an entry budget. When a new entry
// would go over it, the set with the most entries is capped first: its entries are
// dropped, its peak size is kept and it ignores every later value. A set that reaches
// 1000000 entries caps itself the same way. A capped set can no longer tell which
// values it saw, so a comparison involving it reports nothing as new or gone.
//
// Thread-safety: a pool belongs to one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace tessera {

inline constexpr size_t kMaxPresenceEntries = 1000000;  // per set
inline constexpr uint64_t kItemPresenceBudget = 1000000;   // one item of a parallel pass
inline constexpr uint64_t kTotalPresenceBudget = 4000000;  // a whole pass

// The hash every set uses: of the value's first 64 bytes, fixed for all processes.
uint64_t presence_hash(std::string_view value);

class PresenceSet {
 public:
  struct Entry {
    uint64_t hash;
    uint32_t count;
    uint32_t offset;  // of the length byte in the arena
  };

  size_t size() const { return entries_.size(); }
  size_t peak() const { return peak_; }
  bool capped() const { return capped_; }
  bool contains(uint64_t hash) const { return index_.contains(hash); }
  // The entries in the order they were first seen.
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view value(const Entry& e) const {
    return std::string_view(arena_).substr(e.offset + 1, static_cast<unsigned char>(arena_[e.offset]));
  }

 private:
  friend class PresencePool;
  Entry* find(uint64_t hash);
  void append(uint64_t hash, std::string_view value, uint32_t count);
  // Drops the entries and ignores later values; the peak is kept. Returns the entries dropped.
  size_t cap();

  absl::flat_hash_map<uint64_t, uint32_t> index_;  // hash -> entry index
  std::vector<Entry> entries_;
  std::string arena_;
  size_t peak_ = 0;
  bool capped_ = false;
};

// The presence sets of one collector and their shared entry budget.
class PresencePool {
 public:
  explicit PresencePool(uint64_t budget) : budget_(budget) {}

  // A new empty set; its id is the next index.
  uint32_t add_set();
  // Record presence: one occurrence of `value` in set `id`, under the budget.
  void record(uint32_t id, std::string_view value) { record(id, presence_hash(value.substr(0, 64)), value, 1); }
  // Merge: folds `from` (a set of a later partial collector) into set `id`.
  void merge(uint32_t id, const PresenceSet& from);

  // Takes every set of `from` as they are, keeping this pool's budget: merging a pool
  // into an empty one (its budget is at least that of `from`) comes to the same.
  void take(PresencePool&& from) {
    sets_ = std::move(from.sets_);
    total_ = from.total_;
    from.total_ = 0;
  }

  const PresenceSet& set(uint32_t id) const { return sets_[id]; }
  uint64_t total() const { return total_; }
  uint64_t budget() const { return budget_; }

 private:
  void record(uint32_t id, uint64_t hash, std::string_view value, uint32_t count);

  uint64_t budget_;
  uint64_t total_ = 0;  // entries over all sets
  std::vector<PresenceSet> sets_;
};

// Difference(a, b): the entries of `a` whose hash is not in `b`; `top` holds the 10
// (at most) with the largest counts, ties by value bytes ascending, and `count` the
// number of them all. Neither set may be capped.
struct PresenceDifference {
  std::vector<std::pair<std::string_view, uint32_t>> top;
  uint64_t count = 0;
};
PresenceDifference presence_difference(const PresenceSet& a, const PresenceSet& b, size_t keep = 10);

}  // namespace tessera
