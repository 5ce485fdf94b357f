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
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/miner/params.hpp"

namespace tessera {

using TemplateId = uint32_t;
using NodeIndex = uint32_t;

inline constexpr std::string_view kWildcard = "<*>";
inline constexpr int64_t kNoFirst = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kNoLast = std::numeric_limits<int64_t>::min();
inline constexpr uint8_t kNoLevel = 255;
inline constexpr size_t kLevelCount = 6;
// A leaf gets an inverted index once it holds this many templates.
inline constexpr size_t kLeafIndexThreshold = 16;
// Examples are cut to at most this many bytes, on a character boundary.
inline constexpr size_t kExampleMax = 2000;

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

// What one template counted in one run.
struct RunStats {
  LevelCounts levels;
  std::optional<std::string> example;  // valid UTF-8, at most kExampleMax bytes
  uint64_t count = 0;
  int64_t first = kNoFirst;
  int64_t last = kNoLast;
};

// A token sequence stored as one byte string and n + 1 offsets, so that a template
// costs two allocations whatever its length. Tokens are views into it.
class TokenSeq {
 public:
  TokenSeq() : offs_{0} {}
  template <class Tokens>  // any range of std::string_view-convertible tokens
  static TokenSeq of(const Tokens& tokens) {
    TokenSeq s;
    for (const auto& t : tokens) s.push(t);
    return s;
  }
  void push(std::string_view t) {
    bytes_.append(t);
    offs_.push_back(static_cast<uint32_t>(bytes_.size()));
  }
  size_t size() const { return offs_.size() - 1; }
  std::string_view operator[](size_t i) const {
    return std::string_view(bytes_).substr(offs_[i], offs_[i + 1] - offs_[i]);
  }
  bool is_wildcard(size_t i) const { return (*this)[i] == kWildcard; }
  // Replaces token i by "<*>". Cold: only when a template generalises.
  void set_wildcard(size_t i);
  size_t heap_bytes() const { return bytes_.capacity() + offs_.capacity() * sizeof(uint32_t); }

 private:
  std::string bytes_;
  std::vector<uint32_t> offs_;
};

struct Template {
  TokenSeq tokens;
  std::vector<RunStats> runs;
  LevelCounts saved_levels;
  uint64_t saved_count = 0;
  int64_t saved_first = kNoFirst;
  int64_t saved_last = kNoLast;
  uint64_t tick = 0;
  uint32_t wildcards = 0;
};

// Inverted index over the templates of a leaf (or of one token count): per position,
// token -> ids whose constant token there was that token when it was indexed.
// Postings are not updated when a template generalises, so every use re-checks the
// template's current token.
struct LeafIndex {
  std::vector<absl::flat_hash_map<std::string, std::vector<TemplateId>>> positions;
};

struct Node {
  std::vector<TemplateId> templates;                   // leaves only, in id order
  absl::flat_hash_map<std::string, NodeIndex> children;  // inner nodes only
  std::unique_ptr<LeafIndex> index;                    // once the leaf held 16 templates
};

// Per token count: the templates with at most 3 constant tokens, and an inverted
// index over all templates of that count, built lazily on first use.
struct PerLength {
  std::vector<TemplateId> few_constants;
  std::once_flag built;
  std::unique_ptr<LeafIndex> index;  // set once under `built`
};

class Miner {
 public:
  // An empty miner for `run_count` runs: no nodes, no templates, clock 0.
  Miner(MinerParams params, size_t run_count);

  const MinerParams& params() const { return params_; }
  size_t run_count() const { return run_count_; }
  const std::vector<Template>& templates() const { return templates_; }
  const std::map<uint64_t, Template>& overflow() const { return overflow_; }
  const std::vector<bool>& overflowed() const { return overflowed_; }
  const std::vector<uint64_t>& evicted() const { return evicted_; }
  uint64_t clock() const { return clock_; }

  // Ids from the watermark to the end of the table, in table order; moves the
  // watermark to the template count.
  std::vector<TemplateId> new_templates();
  size_t watermark() const { return watermark_; }

  // Fields are open to the miner's algorithm files (search, evict, merging,
  // snapshot), which together implement the operations declared in them.
  std::vector<Node> nodes_;
  std::vector<Template> templates_;
  std::vector<bool> overflowed_;
  std::vector<uint64_t> evicted_;
  MinerParams params_;
  absl::flat_hash_map<uint64_t, NodeIndex> roots_;
  absl::flat_hash_map<uint64_t, std::vector<TemplateId>> by_length_;
  absl::flat_hash_map<uint64_t, std::unique_ptr<PerLength>> per_length_;
  size_t run_count_;
  std::map<uint64_t, Template> overflow_;
  uint64_t clock_ = 0;
  uint32_t current_run_ = 0;
  size_t watermark_ = 0;
};

// Per-thread counters for the indexed selection: one stamp and one count per
// template, reset in constant time by advancing a generation.
class ScratchCounters {
 public:
  // Grows the arrays to `template_count`, empties the touched list and starts a new
  // generation (clearing all stamps only when the generation wraps).
  void reset(size_t template_count);
  void count(TemplateId t) {
    if (stamps_[t] != generation_) {
      stamps_[t] = generation_;
      counts_[t] = 0;
      touched_.push_back(t);
    }
    ++counts_[t];
  }
  uint32_t get(TemplateId t) const { return stamps_[t] == generation_ ? counts_[t] : 0; }
  const std::vector<TemplateId>& touched() const { return touched_; }

  // The calling thread's counters. Borrowed for one search; never nested.
  static ScratchCounters& local();

 private:
  std::vector<uint32_t> stamps_;
  std::vector<uint32_t> counts_;
  std::vector<TemplateId> touched_;
  uint32_t generation_ = 0;
};

}  // namespace tessera
