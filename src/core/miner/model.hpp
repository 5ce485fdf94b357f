// The template miner's data model: templates in a table indexed by TemplateId, a
// fixed-depth prefix tree of nodes in one arena (first level by token count, then by
// leading tokens; leaves hold templates), the leaf and length indexes, the overflow
// pool and the per-run counters.
//
// Invariants: a template's token count never changes; a template only grows more
// general (a constant becomes "<*>", never back); every template is in exactly one
// leaf; child keys holding a digit are always "<*>"; ids and node indexes are 32-bit.
//
// Thread-safety: learning (add, evict, absorb) needs exclusive access. Matching
// without learning may run on many threads at once; the only mutation it makes is
// the one-time build of a per-length inverted index, behind a std::once_flag.
//
// Where the operations live: search.cc (add, search, generalise, insert and the two
// selections of search.hpp), evict.cc (capacity: eviction and the overflow pool),
// model.cc (run counters, watermark, per-length index build); the containers have
// their own files (token_seq, posting_list, and scratch for the selection's
// per-thread counters); core/freeze.hpp turns a finished miner into the result's
// template list. The fields are private: operations over the whole model (snapshot,
// merging, recount) are the friends named in Miner.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "core/level.hpp"
#include "core/miner/leaf_index.hpp"
#include "core/miner/params.hpp"
#include "core/miner/posting_list.hpp"
#include "core/miner/search_memo.hpp"
#include "core/miner/token_seq.hpp"
#include "core/miner/variants.hpp"
#include "core/tokenizer.hpp"
#include "core/wildcard.hpp"

namespace tessera {

using NodeIndex = uint32_t;

inline constexpr int64_t kNoFirst = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kNoLast = std::numeric_limits<int64_t>::min();
// A leaf gets an inverted index once it holds this many templates.
inline constexpr size_t kLeafIndexThreshold = 16;
// Examples are cut to at most this many bytes, on a character boundary.
inline constexpr size_t kExampleMax = 2000;
// No link: a template that is reported as itself (Template::counts_for).
inline constexpr uint32_t kNoLink = UINT32_MAX;

// Heterogeneous lookup key for the string-keyed maps: Abseil's string hash takes its
// own string_view, which is not std::string_view on every build of the library.
inline absl::string_view hkey(std::string_view s) { return {s.data(), s.size()}; }

inline bool has_digit(std::string_view token) {
  for (unsigned char c : token)
    if (static_cast<unsigned>(c - '0') < 10u) return true;
  return false;
}

// Counters by level: TRACE, DEBUG, INFO, WARN, ERROR, FATAL.
struct LevelCounts {
  std::array<uint64_t, kLevelCount> n{};
  bool operator==(const LevelCounts&) const = default;
};

// Where a record was read: its work item (index in plan order), the index from 0 of
// its first line among the lines that item counted, and the stream offset of that
// line. Item kNoItem: nowhere (places not kept, or counts restored from a state).
// Ordered by (item, line), which is input order within a run; the driver turns the
// item-relative line into the line number in the file once every item has been read.
inline constexpr uint32_t kNoItem = UINT32_MAX;
struct RecordAt {
  uint32_t item = kNoItem;
  uint64_t line = 0;
  uint64_t offset = 0;

  bool known() const { return item != kNoItem; }
  bool before(const RecordAt& o) const { return item < o.item || (item == o.item && line < o.line); }
  bool operator==(const RecordAt&) const = default;
};

// One non-empty time bucket: records whose time t has floor(t / width) == index.
struct Bucket {
  int64_t index = 0;
  uint64_t count = 0;
  bool operator==(const Bucket&) const = default;
};

// Most non-empty buckets one template keeps per run. Past it the template keeps its
// kTimelineCap earliest buckets and counts the records of later ones in
// timeline_dropped: which buckets survive depends only on the set of records, so
// the result is the same in any reading order and for any number of threads.
inline constexpr size_t kTimelineCap = 10000;

// What one template counted in one run.
struct RunStats {
  LevelCounts levels;
  std::optional<std::string> example;  // valid UTF-8, at most kExampleMax bytes
  uint64_t count = 0;
  int64_t first = kNoFirst;
  int64_t last = kNoLast;
  // Kept only when the call asks for them (Tracking): the places of the first and
  // last record in input order; the counts per time bucket, ascending by index; the
  // records without a time; the timed records past kTimelineCap buckets.
  RecordAt first_at;
  RecordAt last_at;
  std::vector<Bucket> timeline;
  uint64_t untimed = 0;
  uint64_t timeline_dropped = 0;

  bool operator==(const RunStats&) const = default;
};

// What counting keeps beyond the counts, for one call: the bucket width in
// microseconds (0: no timeline) and whether places are kept; `at` is the place of
// the record being counted, set by the reading step before each record.
struct Tracking {
  int64_t bucket_us = 0;
  bool locate = false;
  RecordAt at;

  bool any() const { return bucket_us != 0 || locate; }
};

// Floor division of a time by a bucket width (> 0): the bucket index of time t.
inline int64_t bucket_of(int64_t t, int64_t width) {
  const int64_t q = t / width;
  return (t % width != 0 && t < 0) ? q - 1 : q;
}

// Counts `n` records in bucket `index` of `stats`, keeping the cap (cold path of
// track_record, also used by folding).
void add_to_timeline(RunStats& stats, int64_t index, uint64_t n);

// The tracked part of counting one record: its bucket (or untimed) and its place.
inline void track_record(RunStats& stats, std::optional<int64_t> time, const Tracking& tracking) {
  if (tracking.bucket_us != 0) {
    if (time) {
      const int64_t b = bucket_of(*time, tracking.bucket_us);
      if (!stats.timeline.empty() && stats.timeline.back().index == b) [[likely]]
        stats.timeline.back().count = stats.timeline.back().count + 1;
      else
        add_to_timeline(stats, b, 1);
    } else {
      ++stats.untimed;
    }
  }
  if (tracking.locate) {
    if (!stats.first_at.known()) stats.first_at = tracking.at;
    stats.last_at = tracking.at;
  }
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}

// Counts one record in `stats`: count + 1; first/last widened by `time` when there is
// one; the counter of `level` + 1 when there is one; and, when no example is kept
// yet, `raw` decoded as UTF-8 (U+FFFD for invalid sequences) cut to kExampleMax bytes
// on a character boundary. Decodes only the prefix it keeps, so a long record costs
// nothing beyond its first kExampleMax bytes.
// Inline: every record learned goes through it, and only the first record of a run
// keeps an example. The form with `tracking` also does what track_record does when
// the call keeps timelines or places.
inline void update_run_stats(RunStats& stats, std::optional<int64_t> time, std::optional<Level> level,
                             std::string_view raw);
inline void update_run_stats(RunStats& stats, std::optional<int64_t> time, std::optional<Level> level,
                             std::string_view raw, const Tracking& tracking);

// Folds `from` into `into`: counts and level counters added (saturating), first the
// smaller, last the larger, `into`'s example kept or `from`'s taken when it has none.
void fold_run_stats(RunStats& into, RunStats&& from);
void fold_run_stats(RunStats& into, const RunStats& from);
// Run by run; both have the same run count.
void fold_runs(std::vector<RunStats>& into, std::vector<RunStats>&& from);

struct Template {
  TokenSeq tokens;
  std::vector<RunStats> runs;
  LevelCounts saved_levels;
  uint64_t saved_count = 0;
  int64_t saved_first = kNoFirst;
  int64_t saved_last = kNoLast;
  uint64_t tick = 0;
  uint32_t wildcards = 0;
  // The separators of its records (separators.hpp), when the miner tracks them: none
  // until the first record was counted, then one gap more than tokens.
  TokenSeq gaps;
  // The few constants of its word positions (variants.hpp), when the miner splits them.
  VariantSlot variants;
  // The template this one counts for (run_merging.hpp): its records are reported
  // under that template's text, id and separators; kNoLink: itself. A link leads to a
  // template without a link of its own, and is kept through eviction's renumbering.
  uint32_t counts_for = kNoLink;
};

struct Node {
  std::vector<TemplateId> templates;                   // leaves only, in id order
  absl::flat_hash_map<std::string, NodeIndex> children;  // inner nodes only
  std::unique_ptr<LeafIndex> index;                    // once the leaf held 16 templates
  // Leaves only: the position in `templates` of the template that the last record
  // learned here joined, which the next one most likely joins too; only a lead for
  // the order of the walk (any value is safe), kept by the learning step alone.
  uint32_t last_joined = 0;
};

// The few-constants list of a token count as exact matching reads it: each template
// with at most 3 constant tokens under the key of its whole set of constants (their
// positions and tokens, see few_constants_key; no constant: the empty key). A
// template is added when it has at most 3 constants (at the build, at Insert, or
// when generalising takes it there) and again whenever generalising changes that
// set, so its current set is always among its keys. Older keys stay: every use
// re-checks the template.
struct FewConstantsIndex {
  absl::flat_hash_map<std::string, PostingList> by_constants;
};

// Appends to `key` one constant of a few-constants key: the position and the token's
// length as 4 bytes each, then the token. A key lists the constants by position.
inline void append_key_constant(std::string& key, uint32_t position, std::string_view token) {
  const uint32_t head[2] = {position, static_cast<uint32_t>(token.size())};
  key.append(reinterpret_cast<const char*>(head), sizeof(head));
  key.append(token);
}

// Per token count: the templates with at most 3 constant tokens, and an inverted
// index over all templates of that count with the few-constants index beside it,
// both built lazily on first use and then kept in step by Insert and generalise.
struct PerLength {
  std::vector<TemplateId> few_constants;
  std::once_flag built;
  std::unique_ptr<LeafIndex> index;        // set once under `built`
  std::unique_ptr<FewConstantsIndex> few;  // set with `index`, under `built`
};

// The example of update_run_stats: `raw` decoded and cut.
void keep_example(RunStats& stats, std::string_view raw);

inline void update_run_stats(RunStats& stats, std::optional<int64_t> time, std::optional<Level> level,
                             std::string_view raw) {
  stats.count = saturating_add(stats.count, 1);
  if (time) {
    stats.first = std::min(stats.first, *time);
    stats.last = std::max(stats.last, *time);
  }
  if (level) {
    uint64_t& n = stats.levels.n[static_cast<size_t>(*level)];
    n = saturating_add(n, 1);
  }
  if (!stats.example) [[unlikely]] keep_example(stats, raw);
}

inline void update_run_stats(RunStats& stats, std::optional<int64_t> time, std::optional<Level> level,
                             std::string_view raw, const Tracking& tracking) {
  update_run_stats(stats, time, level, raw);
  if (tracking.any()) track_record(stats, time, tracking);
}

class Miner {
 public:
  // An empty miner for `run_count` runs: no nodes, no templates, clock 0.
  Miner(MinerParams params, size_t run_count);
  Miner(Miner&&) = default;
  Miner& operator=(Miner&&) = default;
  Miner(const Miner&) = delete;  // fork() is the copy

  // Learns one record (exclusive access): advances the clock, sets the current run,
  // and either generalises the template that Search finds and counts the record in it,
  // or founds a new template (which capacity handling may evict room for, or send to
  // the overflow pool). A record met again while the miner is unchanged takes the
  // selection remembered for it (SearchMemo), which is the one Search would make. `run` < run_count(); `raw` is the
  // message before masking, kept as the example of a template's first record in a run.
  // Template ids held outside the miner are valid only until the next add (eviction
  // renumbers them).
  void add(const TokenizedText& tokens, uint32_t run, std::optional<int64_t> time,
           std::optional<Level> level, std::string_view raw);
  // The same for a masked text not yet cut into tokens: `readable` bytes from
  // text.data() may be read (readable >= text.size()). The text is cut by `tokenizer`
  // into `scratch` (whose contents are then unspecified) only when the step reads its
  // tokens, which a record the memo knows, joining a template it leaves unchanged,
  // never does: the result is that of add(tokens of `text` as `tokenizer` cuts them).
  void add(std::string_view text, size_t readable, const Tokenizer& tokenizer, TokenizedText& scratch,
           uint32_t run, std::optional<int64_t> time, std::optional<Level> level, std::string_view raw);

  // The template that a record of these tokens would join, or none: tree descent, then
  // the preferred qualifying template of the leaf. Shared access only; borrows the
  // calling thread's ScratchCounters for large leaves. The TokenSeq form treats a
  // "<*>" token like any token with a digit (it descends only into "<*>" and never
  // scores), which is how merging searches with another miner's template.
  std::optional<TemplateId> search(const TokenizedText& tokens) const;
  std::optional<TemplateId> search(const TokenSeq& tokens) const;

  // Turns every constant token of template `t` that differs from `tokens` into "<*>"
  // and keeps the few-constants lists in step. Does not touch counts or tick.
  void generalise(TemplateId t, const TokenizedText& tokens);
  void generalise(TemplateId t, const TokenSeq& tokens);

  // Inserts a finished template (tokens, runs with one entry per run, saved counts,
  // tick; `wildcards` in step with the tokens): capacity handling
  // first (eviction, or the overflow pool, which folds `t`'s runs only), then the tree
  // path, leaf, leaf index, length indexes and table. Returns the new id, or none when
  // the template went to the pool. Exclusive access.
  std::optional<TemplateId> insert(Template t);

  // Turns the word positions that held only a few constants back into constants
  // (variants.hpp), when the parameters ask for it (split_constants > 0): a template
  // whose variants followed every record it counted, with at least 2 variants once
  // every position whose values are each on 2 or more records remains, becomes its
  // first variant, and each other variant becomes a new template in the same leaf,
  // with the runs that variant counted. Skipped for a template when the table has no
  // room for its variants. Consumes every template's variants. Exclusive access.
  void split_variants();

  // Links every template to the one it is reported as (run_merging.hpp), when the
  // parameters ask for it (merge_runs): templates that differ only by the length of
  // runs of "<*>" count for the one with the fewest tokens. The links are computed
  // again from the templates' tokens, so the outcome depends only on the table, never
  // on earlier links. Without the option, links there are (from a restored state) are
  // kept: the state's templates stay what it reports. Touches no token, count or index.
  // Exclusive access.
  void merge_runs();
  // The id of the template that template `id` is reported as: its link, or itself.
  TemplateId reported_id(TemplateId id) const {
    const uint32_t to = templates_[id].counts_for;
    return to == kNoLink ? id : to;
  }
  // The template that template `id` is reported as.
  const Template& reported(TemplateId id) const { return templates_[reported_id(id)]; }

  // Merging miners (merging.cc), used by chunked mining to combine the miners of
  // work items in plan order.
  //
  // A copy for one work item: the same parameters, tree, templates (tokens, wildcards,
  // saved counts, ticks), indexes, clock and watermark, but fresh per-run statistics,
  // an empty overflow pool, overflowed flags false and evicted counters 0. The copy
  // shares nothing with this miner; reading this miner from several threads at once
  // while they fork it is safe.
  Miner fork() const;
  // Folds `item` into this miner; `item` is consumed. Its first `base_count` templates
  // are the templates of the base it was forked from, in the base's order: each is
  // folded into this miner's template of the same id (generalised where they differ,
  // runs folded). Its other templates are absorbed in id order, then its overflow
  // templates are folded in by token count. Both miners track the same runs.
  void merge(Miner&& item, size_t base_count);
  // Adds one template of another miner, with its runs: joins the template that a
  // search with its tokens finds (generalising it; its tick unchanged), or is inserted
  // as it is, with the capacity handling of insert.
  void absorb(Template&& s);
  // Makes a restored miner look like an item miner that counted its saved counts
  // itself in run `run`: the saved counts of every template and overflow template move
  // into that run's statistics (and become 0), and the run is flagged overflowed when
  // an overflow template holds records, as it is when a record went to the pool.
  // `example(t)` gives the example to keep for template t in that run, or null.
  void count_saved_in_run(uint32_t run, const std::function<const std::string*(const Template&)>& example);

  const MinerParams& params() const { return params_; }
  size_t run_count() const { return run_count_; }
  // What add keeps beyond the counts (timelines, places): the reading step sets the
  // settings once and the place of each record before adding it.
  Tracking& tracking() { return tracking_; }
  const std::vector<Template>& templates() const { return templates_; }
  const std::map<uint64_t, Template>& overflow() const { return overflow_; }
  const std::vector<bool>& overflowed() const { return overflowed_; }
  const std::vector<uint64_t>& evicted() const { return evicted_; }
  uint64_t clock() const { return clock_; }

  // Ids from the watermark to the end of the table, in table order; moves the
  // watermark to the template count.
  std::vector<TemplateId> new_templates();
  size_t watermark() const { return watermark_; }

  // Most templates the table may hold: max_templates, capped at the 32-bit id range.
  size_t capacity() const;
  // Tree levels below the root for a record of n tokens: min(n - 1, depth - 3), 0 for 0.
  uint64_t levels(uint64_t n) const { return n == 0 ? 0 : std::min<uint64_t>(n - 1, params_.depth - 3); }

  // The per-length entry of token count n, or null when there is none.
  PerLength* per_length(uint64_t n) const;
  // The by-length list of token count n (empty when there is none).
  const std::vector<TemplateId>& by_length(uint64_t n) const;
  // Builds the per-length inverted index of `entry` from the by-length list of n, and
  // its few-constants index from the few-constants list, if they are not built yet;
  // exactly once even when several threads ask at the same time.
  const LeafIndex& per_length_index(uint64_t n, PerLength& entry) const;
  // The few-constants index of `entry`, built with per_length_index.
  const FewConstantsIndex& few_constants_index(uint64_t n, PerLength& entry) const {
    per_length_index(n, entry);
    return *entry.few;
  }

  // The tree, read-only: the root of token count n (none before the first template of
  // that count), and the node arena that NodeIndex values index.
  std::optional<NodeIndex> root(uint64_t n) const {
    if (n < small_roots_.size()) {
      const NodeIndex r = small_roots_[n];
      if (r != kNoRoot) return r;
      return std::nullopt;
    }
    return root_in_map(n);
  }
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  // The files that implement operations over the whole model (taking and restoring
  // snapshots, merging miners, recounting) work on the fields directly, through a
  // struct of their own with static members.
  friend struct MinerSnapshots;
  friend struct MinerMerging;
  friend struct MinerRecount;

  // Capacity handling before inserting `t` into a full table (evict.cc): evicts a batch
  // under Evict; returns false after sending `t`'s runs to the overflow pool when the
  // table is still full.
  bool make_room(Template& t);
  // The overflow template of n tokens, created empty when missing.
  Template& overflow_template(uint64_t n);
  // The tokens of the record that add learns: cut already (`cut`), or `text`, of which
  // `readable` bytes may be read, to be cut by `tokenizer` into `scratch` the first
  // time they are read.
  struct TokensOnDemand {
    explicit TokensOnDemand(const TokenizedText& tokens) : cut(&tokens) {}
    TokensOnDemand(std::string_view text, size_t readable, const Tokenizer& tokenizer, TokenizedText& scratch)
        : text(text), readable(readable), tokenizer(&tokenizer), scratch(&scratch) {}

    const TokenizedText* cut = nullptr;
    std::string_view text;
    size_t readable = 0;
    const Tokenizer* tokenizer = nullptr;
    TokenizedText* scratch = nullptr;

    const TokenizedText& get() {
      if (!cut) {
        tokenizer->cut(text, readable, *scratch);
        cut = scratch;
      }
      return *cut;
    }
  };
  // The body of both forms of add, `record` being how the memo tells it apart (search.cc).
  void add_record(const SearchMemo::Record& record, TokensOnDemand& tokens, uint32_t run,
                  std::optional<int64_t> time, std::optional<Level> level, std::string_view raw);
  // The end of add once the selection `found` is made for the record: counts it in its
  // template (generalised first when needed), or founds a new one (found_template).
  void place(const SearchMemo::Selection& found, TokensOnDemand& tokens, uint32_t run, std::optional<int64_t> time,
             std::optional<Level> level, std::string_view raw);
  void found_template(const TokenizedText& tokens, uint32_t run, std::optional<int64_t> time,
                      std::optional<Level> level, std::string_view raw);
  // Appends template `t` to leaf `node` and to the indexes and the table; its id.
  TemplateId attach(NodeIndex node, Template t);
  // Variants (variants.cc): before template `id` generalises to `tokens`, follows
  // the word positions it turns into "<*>"; after a record was counted in `t`,
  // counts it in its variant too.
  void start_variants(TemplateId id, const TokenizedText& tokens);
  void count_in_variant(Template& t, const TokenizedText& tokens, uint32_t run, std::optional<int64_t> time,
                        std::optional<Level> level, std::string_view raw);
  // generalise() over either token form (search.cc).
  template <class Toks>
  void generalise_tokens(TemplateId id, const Toks& tokens);
  // Records `node` as the root of token count n, in roots_ and, for a small n, in
  // small_roots_ (search.cc).
  void set_root(uint64_t n, NodeIndex node);
  std::optional<NodeIndex> root_in_map(uint64_t n) const;

  std::vector<Node> nodes_;
  std::vector<Template> templates_;
  std::vector<bool> overflowed_;
  std::vector<uint64_t> evicted_;
  MinerParams params_;
  absl::flat_hash_map<uint64_t, NodeIndex> roots_;
  // The roots of token counts below kSmallRoots, by count (kNoRoot where there is
  // none), in step with roots_: every record looks its root up, and most logs
  // have short records.
  static constexpr uint64_t kSmallRoots = 256;
  static constexpr NodeIndex kNoRoot = std::numeric_limits<NodeIndex>::max();
  std::vector<NodeIndex> small_roots_;
  absl::flat_hash_map<uint64_t, std::vector<TemplateId>> by_length_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<PerLength>> per_length_;
  size_t run_count_;
  std::map<uint64_t, Template> overflow_;
  // Advanced whenever what a search reads may change (a template inserted,
  // generalised or evicted); the memo of add answers only under the revision it
  // remembered.
  uint64_t revision_ = 1;
  std::unique_ptr<SearchMemo> memo_;  // created by the first add
  uint64_t clock_ = 0;
  uint32_t current_run_ = 0;
  size_t watermark_ = 0;
  Tracking tracking_;  // what add keeps beyond the counts; not copied by fork
};

}  // namespace tessera
