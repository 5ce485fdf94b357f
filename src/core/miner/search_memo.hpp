// SearchMemo: the selections of recent records, kept by the learning step so that a
// record seen again while the miner is unchanged skips the tree descent and the leaf
// walk (and, when the miner's caller lets it, the tokenizer). Logs repeat themselves
// once masked (the same message from the same host), so most records of a steady
// stream are met again within a few thousand records.
//
// A slot remembers one record exactly (its text, and how it was cut into tokens) with
// the selection made for it and the miner's revision at the time; it answers only a
// record equal to it in both, under the same revision. How a record was cut is told
// by the number of the tokenizer's delimiter set (equal texts cut by equal sets have
// equal tokens), or, when the caller does not know it, by the token bounds
// themselves. The miner advances its revision whenever anything a selection reads may
// change (a template inserted, generalised or evicted), so a remembered selection is
// always the one a search would make now: the memo changes the cost of a record,
// never its result.
//
// Layout: the slots are in sets of two chosen by a hash of the text, the least
// recently used of a set giving way to a new record (a log's common messages
// then push each other out less often than when each has one place);
// the hashes are kept apart from the slots, eight to a cache line. A slot is four
// cache lines: the text, zero past its end, in the first two, the rest in the third
// (and the token bounds, a byte each, reaching into the fourth).
//
// Cost: a text is read as kMaxText bytes in whole 16-byte blocks (32-byte ones where
// AVX2 is there), the bytes past its end masked off, for the hash and for the
// comparison alike: the same instructions for every text, without a loop whose exit
// depends on the record, as such exits are mispredicted about once a record. A caller that has the kMaxText bytes from the
// text's start readable (MaskedTokens promises it) has them read in place; other
// texts are copied first.
//
// Fixed size: kSlots slots of 256 bytes and their hashes; records longer than
// kMaxText bytes, or, told apart by their bounds, of more than kMaxTokens tokens, are
// not remembered.
// Thread-safety: the learning step's own; used under exclusive access only.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "core/miner/posting_list.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

class SearchMemo {
 public:
  static constexpr size_t kSlots = 4096;
  static constexpr size_t kSets = kSlots / 2;
  static constexpr size_t kMaxText = 128;
  static constexpr size_t kMaxTokens = 24;

  // What a search decided for a record, and the record's token count.
  struct Selection {
    uint64_t score = 0;
    TemplateId id = 0;
    uint32_t wildcards = 0;
    uint32_t tokens = 0;
    bool found = false;
  };

  // A record as the memo tells records apart.
  struct Record {
    std::string_view text;
    // Bytes readable from text.data() (at least text.size(); more lets the text be
    // read in place).
    size_t readable = 0;
    // Tokenizer::delimiter_set() of the tokenizer that cut the record, or 0 when
    // unknown: then `spans` are the record's tokens and are compared too.
    uint32_t delimiter_set = 0;
    std::span<const Span> spans;
  };

  // Where a record is remembered, or would be: the set of its hash, or kSets when
  // the record cannot be remembered.
  struct Probe {
    size_t set = kSets;
    uint64_t hash = 0;
    bool memorable() const { return set != kSets; }
  };
  struct Lookup {
    Probe at;
    const Selection* known = nullptr;  // valid until the next remember
  };
  // Finds the set of `record` and the selection remembered there for it under
  // `revision`, if any.
  Lookup look_up(const Record& record, uint64_t revision);
  // Remembers `selection` (whose token count is the record's) for `record` under
  // `revision` in set `at` (at.memorable()): in the slot holding the record's hash,
  // else in place of the set's least recently used.
  void remember(const Probe& at, const Record& record, uint64_t revision, const Selection& selection);

 private:
  struct alignas(64) Slot {
    char text[kMaxText] = {};  // zero past text_size
    uint64_t revision = 0;     // 0: empty (revisions start at 1)
    Selection selection;
    uint32_t text_size = 0;
    uint32_t delimiter_set = 0;
    // Token bounds, for a record whose delimiter set is unknown: a text of at most
    // kMaxText bytes has them below 256.
    uint8_t bounds[2 * kMaxTokens] = {};  // start and end of each token in turn
  };
  static_assert(sizeof(Slot) == 256 && kMaxText < 256 && kMaxText % 32 == 0);

  // look_up once the kMaxText bytes at `p` hold the record's text (search_memo.cc),
  // with the blocks of `Text`; find_avx2 with AVX2's.
  template <class Text>
  Lookup find(const char* p, const Record& record, uint64_t revision);
  Lookup find_avx2(const char* p, const Record& record, uint64_t revision);
  // look_up for a text with fewer readable bytes: from a copy.
  Lookup find_copied(const Record& record, uint64_t revision);

  // Slots 2s and 2s + 1 make set s.
  std::unique_ptr<uint64_t[]> hashes_ = std::make_unique<uint64_t[]>(kSlots);
  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(kSlots);
  // Per set: the slot (0 or 1) that was used least recently.
  std::unique_ptr<uint8_t[]> older_ = std::make_unique<uint8_t[]>(kSets);
};

}  // namespace tessera
