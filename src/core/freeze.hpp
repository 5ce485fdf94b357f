// Freeze: turns templates with their per-run counts into the ordered list a result
// reports. Entries whose texts are equal (different tree paths can generalise to the
// same token sequence) merge into the first of them; the list is sorted by total count,
// largest first, then by text byte-wise ascending, so the order is unique.
//
// A frozen template's text is its tokens joined by single spaces, decoded as UTF-8
// with U+FFFD for each invalid sequence; its id is the first 8 bytes of the SHA-256
// digest of that text as 16 lowercase hexadecimal digits.
//
// Thread-safety: pure functions over their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/miner/model.hpp"
#include "core/miner/recount.hpp"
#include "core/miner/snapshot.hpp"

namespace tessera {

struct FrozenTemplate {
  std::string id;              // 16 lowercase hex digits
  std::string text;            // valid UTF-8
  std::vector<RunStats> runs;  // one per run: counts, levels, first/last, example
  // The text as the log wrote it (the separators of its records between the tokens,
  // see core/miner/separators.hpp), valid UTF-8; only from a miner that tracks them.
  std::optional<std::string> display;

  // Sum of the runs' counts (saturating).
  uint64_t total() const;
};

// One template to freeze: its tokens joined by single spaces as raw bytes (not yet
// decoded; see TokenSeq::joined), and its runs.
struct FreezeEntry {
  struct Shown;
  FreezeEntry(std::string joined_text, std::vector<RunStats> entry_runs, std::optional<struct Shown> entry_shown = {});

  std::string joined;
  std::vector<RunStats> runs;
  // When the result shows display texts: the tokens, the gaps and the affixes of
  // the entry. Entries of equal text fold their gaps and affixes.
  struct Shown {
    TokenSeq tokens;
    TokenSeq gaps;
    Affixes affixes;
  };
  std::optional<Shown> shown;
};

inline FreezeEntry::FreezeEntry(std::string joined_text, std::vector<RunStats> entry_runs,
                                std::optional<Shown> entry_shown)
    : joined(std::move(joined_text)), runs(std::move(entry_runs)), shown(std::move(entry_shown)) {}

// The id of a decoded template text: SHA-256, first 8 bytes, lowercase hex.
std::string template_id(std::string_view text);

// Merges entries of equal text (folding later runs into the earlier entry's runs, run
// by run; the earlier example wins) and sorts. Every entry has the same run count.
std::vector<FrozenTemplate> freeze(std::vector<FreezeEntry> entries);

// The miner's template table in id order, then its overflow templates in token-count
// order, each with the counts gathered while mining (saved counts are not included).
// Templates carry display texts when the miner tracks separators or affixes; so do
// those of freeze_counted.
std::vector<FrozenTemplate> freeze_miner(const Miner& miner);

// The templates of a counting pass and the per-run `overflowed` flags it reports.
struct CountedTemplates {
  std::vector<FrozenTemplate> templates;
  std::vector<bool> overflowed;
};

// Freeze counted: the miner's templates in id order with the counts of `counts`
// (templates no record fitted are left out), then per token count, ascending, the
// records that fitted no template (and those counted as pooled) as a template of that
// many "<*>". `overflowed` is the miner's flags, extended with false to the
// accumulator's runs, set for every run with an unmatched or pooled record. The miner's own overflow pool is not used: records that
// went to it while mining fit no template now and come back as unmatched.
CountedTemplates freeze_counted(const Miner& miner, CountAccumulator counts);

// Freeze model: the snapshot's templates in order, then its overflow templates in
// order, each with one run holding the counts the state saved (levels, count, first
// and last seen) and no example. When `params` tracks separators or affixes each
// carries a display text: from what the state saved of those the request tracks,
// the token text for what it did not save.
std::vector<FrozenTemplate> freeze_model(const MinerSnapshot& snapshot, const MinerParams& params);

// Drops every template whose counts over all runs sum to zero, keeping the order.
void drop_uncounted(std::vector<FrozenTemplate>& templates);

}  // namespace tessera
