// SearchMemo: the selections of recent records, kept by the learning step so that a
// record seen again while the miner is unchanged skips the tree descent and the leaf
// walk. Logs repeat themselves once masked (the same message from the same host), so
// most records of a steady stream are met again within a few thousand records.
//
// A slot remembers one record exactly (its text and its token bounds) with the
// selection made for it and the miner's revision at the time; it answers only a
// record equal to it in both, under the same revision. The miner advances its
// revision whenever anything a selection reads may change (a template inserted,
// generalised or evicted), so a remembered selection is always the one a search
// would make now: the memo changes the cost of a record, never its result.
//
// Layout: the slots are in sets of two chosen by a hash of the text, the least
// recently used of a set giving way to a new record (a log's common messages
// then push each other out less often than when each has one place);
// the hashes are kept apart from the slots, eight to a cache line, so that a record
// met for the first time costs one look at a small, hot array and never reads a
// slot; a slot is four cache lines, its token bounds in one byte each.
//
// Fixed size: kSlots slots of 256 bytes and their hashes; records longer than
// kMaxText bytes or kMaxTokens tokens are not remembered.
// Thread-safety: the learning step's own; used under exclusive access only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/miner/posting_list.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

class SearchMemo {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kSets = kSlots / 2;
  static constexpr size_t kMaxText = 128;
  static constexpr size_t kMaxTokens = 24;

  // What a search decided for a record.
  struct Selection {
    uint64_t score = 0;
    TemplateId id = 0;
    uint32_t wildcards = 0;
    bool found = false;
  };

  // Where a record is remembered, or would be: the set of its hash, or kSets when
  // the record is too long to be remembered.
  struct Probe {
    size_t set = kSets;
    uint64_t hash = 0;
    bool memorable() const { return set != kSets; }
  };
  // Finds the set of `record` and asks for the memory of the slot that holds its
  // hash (the set's first when none does).
  Probe probe(const TokenizedText& record) const;
  // The selection remembered in set `at` for `record` under `revision`, or null.
  const Selection* recall(const Probe& at, const TokenizedText& record, uint64_t revision);
  // Remembers `selection` for `record` under `revision` in set `at`: in the slot
  // holding the record's hash, else in place of the set's least recently used.
  void remember(const Probe& at, const TokenizedText& record, uint64_t revision, const Selection& selection);

 private:
  struct alignas(64) Slot {
    uint64_t revision = 0;  // 0: empty (revisions start at 1)
    Selection selection;
    uint32_t text_size = 0;
    uint32_t tokens = 0;
    // Token bounds: a text of at most kMaxText bytes has them below 256.
    uint8_t bounds[2 * kMaxTokens] = {};  // start and end of each token in turn
    char text[kMaxText] = {};
  };
  static_assert(sizeof(Slot) == 256 && kMaxText < 256);

  // Slots 2s and 2s + 1 make set s.
  std::unique_ptr<uint64_t[]> hashes_ = std::make_unique<uint64_t[]>(kSlots);
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
  // Per set: the slot (0 or 1) that was used least recently.
  std::unique_ptr<uint8_t[]> older_ = std::make_unique<uint8_t[]>(kSets);
};

}  // namespace tessera
