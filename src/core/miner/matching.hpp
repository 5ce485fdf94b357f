// Matching without learning: assigns a tokenized record to one of the miner's
// templates and changes nothing but the lazily built per-length indexes.
//
// Similar mode: the search of learning (tree descent, leaf selection); when the tree
// path finds nothing, every template of the record's token count competes, through
// the per-length inverted index for 16 or more templates. Exact mode: a template fits
// when each of its constant tokens equals the record's token there; the fit with the
// fewest wildcards wins, then the lower id. With 16 or more templates the exact mode
// walks the posting lists of the record's tokens (short ones as it meets them, long
// ones afterwards, shortest first), stops as soon as
// no template left unmet can have as many constants as the best fit found, and never
// walks the three longest: a fit whose constants all lie at those positions has at
// most 3 constants, and the few-constants index finds it under the record's tokens
// at a subset of them (at most 8 lookups). No record walks the whole few-constants
// list or a very common token's list, so a state of 100,000 templates costs a few
// short lists per record.
//
// Thread-safety: shared access to the miner; many threads may match at once, each
// with its own ScratchCounters.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/miner/model.hpp"
#include "core/short_equal.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

struct MatchOutcome {
  bool matched = false;
  TemplateId id = 0;      // when matched
  uint64_t tokens = 0;    // the record's token count (grouping of unmatched records)
  // Known to fit: every constant token of the template equals the record's. Always
  // so in exact mode; in similar mode when a planned search (LeafPlans) chose it.
  bool fits = false;
};

// The tree half of the similar mode (Miner::search) for one thread counting against a
// miner that no longer changes: the same selection, from a plan of each small leaf
// made when a record first reaches it. Scoring a leaf template by template compares
// the record's tokens once per template, and the templates of one leaf share most of
// their constants; a plan holds each distinct constant of each position once, with
// the templates that hold it, and adds one to all their scores (a byte each, side by
// side in two words) when the record's token equals it. So a record costs one
// comparison per distinct constant, whatever the leaf's size, and the selection
// (higher score, more wildcards, lower id, the walk's perfect-match stop) is then
// made from the scores as the walk makes it. Leaves of more than 16 templates, of
// more than 255 tokens, or searched through their index go to Miner::search. The
// descent is planned the same way: a node of at most 8 children compares the
// record's token with their keys, without hashing it.
//
// Valid while the miner is unchanged (it keeps pointers into its tree and templates).
// Belongs to one thread.
class LeafPlans {
 public:
  explicit LeafPlans(const Miner& miner) : miner_(&miner) {}

  // What miner.search(tokens) returns. `fits` tells whether the selected template is
  // known to fit (every constant equal), which a plan tells from its score.
  std::optional<TemplateId> search(const TokenizedText& tokens, bool& fits);

 private:
  static constexpr uint32_t kLanes = 16;
  // One distinct constant of a position and the templates holding it. A constant of
  // up to 16 bytes is compared as two masked words held here.
  struct Entry {
    uint32_t position;
    uint32_t size;
    uint64_t word[2];    // its first 16 bytes, masked
    PrefixMask mask;
    const char* bytes;   // the template's token (16 bytes readable from it)
    uint64_t lanes[2];   // one in the byte of each template holding it
  };
  struct Plan {
    uint32_t first = 0, end = 0;    // its entries
    const TemplateId* ids = nullptr;  // the leaf's templates, walk order
    uint32_t count = 0;
    uint64_t required = 0;  // the score a template needs
    uint32_t wildcards[kLanes] = {};
  };
  static constexpr uint32_t kUnplanned = 0, kNoPlan = UINT32_MAX;

  // The plan index + 1 of `leaf`, built on first use; kNoPlan when the leaf is not
  // for a plan.
  uint32_t plan_of(NodeIndex leaf, uint64_t n) {
    if (leaf < plan_of_node_.size() && plan_of_node_[leaf] != kUnplanned) return plan_of_node_[leaf];
    return make_plan(leaf, n);
  }
  uint32_t make_plan(NodeIndex leaf, uint64_t n);

  // An inner node's children for the descent: at most kListed keys (none with a
  // digit, as no key has one) compared in turn, and the "<*>" child; more children
  // are looked up in the node's own map.
  static constexpr size_t kListed = 8;
  static constexpr NodeIndex kNoChild = UINT32_MAX;
  struct Key {
    uint32_t size;
    NodeIndex child;
    uint64_t word[2];  // the first 16 bytes, zero past the key
    const char* bytes;  // the key in the node's map
  };
  struct Route {
    uint32_t first = 0, end = 0;  // its keys
    NodeIndex wildcard = kNoChild;
    bool hashed = false;  // too many children: the map is looked up
  };
  // The route index + 1 of inner node `node`, built on first use.
  uint32_t route_of(NodeIndex node) {
    if (node < route_of_node_.size() && route_of_node_[node] != 0) return route_of_node_[node];
    return make_route(node);
  }
  uint32_t make_route(NodeIndex node);
  // The leaf the tree path of `tokens` leads to, the one Miner::search descends to.
  std::optional<NodeIndex> descend(const TokenizedText& tokens);

  const Miner* miner_;
  std::vector<uint32_t> plan_of_node_;   // node -> plan index + 1, kUnplanned, kNoPlan
  std::vector<uint32_t> route_of_node_;  // node -> route index + 1, 0 when not built
  std::vector<Plan> plans_;
  std::vector<Entry> entries_;
  std::vector<Route> routes_;
  std::vector<Key> keys_;
};

MatchOutcome match(const Miner& miner, const TokenizedText& tokens, bool exact);
// The same, the similar mode's tree search through `plans` (made for `miner`).
MatchOutcome match(const Miner& miner, const TokenizedText& tokens, bool exact, LeafPlans& plans);

}  // namespace tessera
