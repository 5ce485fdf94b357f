// LeafIndex: the inverted index over the templates of a leaf (or of one token
// count): for every token position, the ids of the templates whose constant token
// there was a given token when they were indexed.
//
// Compact, since a template of n tokens adds n postings: a posting is 8 bytes, the
// 32-bit hash of its token and the template id; the token itself is not stored. A
// position keeps its postings in one array sorted by (hash, id), with a directory by
// the hash's top bits (about one entry per four postings) so that a lookup reads one
// short bucket; recent additions wait in a small hash map from token hash to ids,
// which is merged into the array once it holds a thirty-second as many postings (or
// kMinTail). Adding costs amortised constant time and a lookup is two hash probes.
//
// A lookup by token therefore yields the templates indexed under any token of the
// same hash. That is harmless: postings are not exact anyway (they are not updated
// when a template later turns a token into "<*>"), so every use re-checks the
// template's current token, which also drops the rare hash collisions. The ids of a
// lookup come in ascending order, as templates are indexed in id order.
//
// Thread-safety: adding and remapping need exclusive access; lookups may run on many
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "core/miner/posting_list.hpp"

namespace tessera {

class LeafIndex {
 public:
  struct Entry {
    uint32_t hash;
    TemplateId id;
  };

  // The postings of one token at one position: a run of the sorted array, then the
  // ids of the recent additions under the same hash.
  class Postings {
   public:
    Postings() = default;
    Postings(const Entry* run, const Entry* run_end, const PostingList* recent)
        : run_(run), run_end_(run_end), recent_(recent) {}
    size_t size() const { return static_cast<size_t>(run_end_ - run_) + (recent_ ? recent_->size() : 0); }
    bool empty() const { return size() == 0; }
    // Calls f(id) for every id in ascending order until f returns true; returns
    // whether it did.
    template <class F>
    bool walk(F&& f) const {
      for (const Entry* e = run_; e != run_end_; ++e)
        if (f(e->id)) return true;
      if (recent_)
        for (TemplateId id : *recent_)
          if (f(id)) return true;
      return false;
    }

   private:
    const Entry* run_ = nullptr;
    const Entry* run_end_ = nullptr;
    const PostingList* recent_ = nullptr;
  };

  LeafIndex() = default;
  explicit LeafIndex(size_t positions) : positions_(positions) {}

  // Number of token positions.
  size_t size() const { return positions_.size(); }
  // Posts template `id` under `token` at position p < size(). Ids must come in
  // ascending order across calls for one position (templates are indexed in id
  // order), which keeps every lookup's ids ascending.
  void add(size_t p, std::string_view token, TemplateId id);
  // The postings of `token` at position p < size() (empty when there are none).
  Postings find(size_t p, std::string_view token) const {
    const Position& pos = positions_[p];
    const uint32_t h = hash(token);
    const Entry* lo = pos.sorted.data();
    const Entry* end = lo + pos.sorted.size();
    if (!pos.directory.empty()) {
      const uint32_t b = h >> (32 - pos.bits);
      end = lo + pos.directory[b + 1];
      lo += pos.directory[b];
    }
    const Entry* first = skip_below(lo, end, h);
    const Entry* last = skip_below(first, end, h + 1);
    if (last != end && last->hash == h) last = end;  // h + 1 wrapped to 0: the run ends the array
    const PostingList* recent = nullptr;
    if (pos.recent_mask >> (h & 63) & 1) {
      const auto it = pos.recent.find(h);
      if (it != pos.recent.end()) recent = &it->second;
    }
    return Postings(first, last, recent);
  }
  // Renumbers every posting through `remap` (old id -> new id, or UINT32_MAX when the
  // template is gone, whose postings are dropped). `remap` must keep the order of
  // the ids that stay.
  void remap(const std::vector<TemplateId>& remap);
  // Calls f(hash, id) for every posting at position p, in no particular order.
  template <class F>
  void for_each(size_t p, F&& f) const {
    const Position& pos = positions_[p];
    for (const Entry& e : pos.sorted) f(e.hash, e.id);
    for (const auto& [hash, ids] : pos.recent)
      for (TemplateId id : ids) f(hash, id);
  }

  static uint32_t hash(std::string_view token) {
    const uint64_t h = absl::HashOf(absl::string_view(token.data(), token.size()));
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

 private:
  // The recent additions are merged into the array once they number more than this
  // or a thirty-second of the array, whichever is larger.
  static constexpr size_t kMinTail = 16;
  // Arrays of at least this many postings get a directory.
  static constexpr size_t kMinDirectory = 64;

  struct Position {
    std::vector<Entry> sorted;  // by (hash, id)
    // With a directory, the postings whose hash has the top `bits` bits b are
    // sorted[directory[b], directory[b + 1]). Empty below kMinDirectory postings.
    std::vector<uint32_t> directory;
    absl::flat_hash_map<uint32_t, PostingList> recent;
    // Bit (hash mod 64) is set for every hash in `recent`: most lookups skip the map.
    uint64_t recent_mask = 0;
    uint32_t recent_count = 0;
    uint32_t bits = 0;
  };
  // The first entry of [lo, end) whose hash is at least h (sorted by hash). A
  // bucket holds about four postings, so a few steps usually find it; a token shared
  // by many templates can fill one, and is then searched, not walked.
  static const Entry* skip_below(const Entry* lo, const Entry* end, uint32_t h) {
    for (int k = 0; k < 4; ++k, ++lo)
      if (lo == end || lo->hash >= h) return lo;
    while (end - lo > 0) {
      const Entry* mid = lo + (end - lo) / 2;
      if (mid->hash < h) {
        lo = mid + 1;
      } else {
        end = mid;
      }
    }
    return lo;
  }
  // Moves the recent additions into the sorted array and rebuilds the directory.
  static void merge_recent(Position& pos);

  std::vector<Position> positions_;
};

}  // namespace tessera
