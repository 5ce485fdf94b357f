// Search, Add and Insert: the learning step of the miner.
//
// Search descends the prefix tree by the record's token count and leading tokens (a
// token with a digit only ever follows the "<*>" child) and picks the preferred
// qualifying template of the leaf. Small leaves are walked linearly, abandoning a
// template as soon as it can no longer reach the bar; leaves of 16 or more templates
// use their inverted index with a pigeonhole argument: a template scoring s has the
// record's token at s positions, so it is in the posting list of at least one of any
// n - s + 1 positions. Positions are taken one by one, short lists walked at once,
// until n - bar + 1 are dealt with, the bar being `required` and then the best score
// found; each template met is scored once on its current tokens. The record's own
// template is usually met in the first list and lifts the bar, so a few lookups
// settle the search. When they do not, the long lists are counted rather than walked:
// a template met only there needs `bar` of them, and only those are scored. Same
// result as the linear walk, which the tests check on random leaves.
//
// Cost per record: one hash lookup per tree level, then O(leaf templates x tokens)
// for small leaves or a few lookups and short lists for large ones (and a count over
// the long lists when those do not settle it); nothing is allocated unless a template
// is created or generalised (or a first example is kept).
#include "core/miner/scratch.hpp"
#include "core/miner/search.hpp"
#include "core/miner/separators.hpp"
#include "core/short_equal.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>

namespace tessera {
namespace {

// "<*>" as the first word of a token pair-load reads it, masked to three bytes.
constexpr uint64_t kWildcardWord =
    std::bit_cast<uint64_t>(std::array<char, 8>{'<', '*', '>', 0, 0, 0, 0, 0});
static_assert(kWildcard.size() == 3 && kWildcard[0] == '<' && kWildcard[1] == '*' && kWildcard[2] == '>');

// A template token as the selection reads it: 16 bytes are readable from its start
// (TokenSeq's slack), so short ones are compared a masked word pair at a time.
struct TemplateToken {
  const char* p;
  uint32_t size;

  bool is_wildcard() const { return size == 3 && (load64(p) & kPrefixMasks[3].lo) == kWildcardWord; }
  // Equality with a record token `r` of the same size; `r_wide`: 16 bytes are
  // readable from r.
  bool equals(const char* r, bool r_wide) const {
    if (size <= 16 && r_wide) return prefix_equal16(load64(p), load64(p + 8), r, kPrefixMasks[size]);
    return short_equal(p, r, size);
  }
};

// A record's tokens as the selection reads them: the text and its spans, without the
// bounds check of string_view::substr on every access.
struct RecordTokens {
  const char* base;
  const Span* spans;
  size_t n;
  const char* end;  // of the text

  explicit RecordTokens(const TokenizedText& t)
      : base(t.text.data()), spans(t.spans.data()), n(t.spans.size()), end(t.text.data() + t.text.size()) {}
  size_t size() const { return n; }
  std::string_view token(size_t i) const { return {base + spans[i].start, spans[i].size()}; }
  // Whether template token `t` equals token i.
  bool matches(size_t i, TemplateToken t) const {
    const Span s = spans[i];
    if (s.size() != t.size) return false;
    const char* r = base + s.start;
    return t.equals(r, end - r >= 16);
  }
};

// Another template's tokens (merging searches with them): 16 bytes are readable
// from any of its tokens' starts.
struct SeqTokens {
  const uint32_t* offsets;
  const char* bytes;
  size_t n;

  explicit SeqTokens(const TokenSeq& t) : offsets(t.offsets()), bytes(t.bytes()), n(t.size()) {}
  size_t size() const { return n; }
  std::string_view token(size_t i) const { return {bytes + offsets[i], offsets[i + 1] - offsets[i]}; }
  bool matches(size_t i, TemplateToken t) const {
    const uint32_t a = offsets[i];
    if (offsets[i + 1] - a != t.size) return false;
    return t.equals(bytes + a, true);
  }
};

inline RecordTokens view(const TokenizedText& t) { return RecordTokens(t); }
inline SeqTokens view(const TokenSeq& t) { return SeqTokens(t); }

// The similarity of template `t` to the record when it reaches `bar`, else none. A
// template scores at most its constant count, so one with fewer constants than the
// bar is dismissed unread, and a scan stops at the mismatch that leaves too few
// constants to reach it.
template <class Toks>
inline std::optional<uint64_t> score_reaching(const Template& t, const Toks& tokens, uint64_t bar) {
  const size_t n = tokens.size();
  uint64_t left = n - t.wildcards;  // constants not compared yet
  if (left < bar) return std::nullopt;
  const uint32_t* o = t.tokens.offsets();
  const char* bytes = t.tokens.bytes();
  uint64_t score = 0;
  uint32_t from = o[0];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t to = o[i + 1];
    const TemplateToken cur{bytes + from, to - from};
    from = to;
    if (cur.is_wildcard()) continue;
    --left;
    if (tokens.matches(i, cur)) {
      ++score;
    } else if (score + left < bar) {
      return std::nullopt;
    }
  }
  return score;
}

template <class Toks>
std::optional<NodeIndex> descend(const Miner& m, const Toks& tokens) {
  const uint64_t n = tokens.size();
  const std::optional<NodeIndex> root = m.root(n);
  if (!root) return std::nullopt;
  NodeIndex node = *root;
  const uint64_t levels = m.levels(n);
  for (uint64_t i = 0; i < levels; ++i) {
    const auto& children = m.nodes()[node].children;
    const std::string_view tok = tokens.token(i);
    auto it = children.end();
    if (!has_digit(tok)) it = children.find(hkey(tok));
    if (it == children.end()) it = children.find(hkey(kWildcard));
    if (it == children.end()) return std::nullopt;
    node = it->second;
  }
  return node;
}

// The linear walk: the templates of `ids` (in id order), each abandoned as soon as
// it can no longer reach the bar (`required`, then the best score so far), the walk
// ending at a perfect match. With a `lead` (the learning step's, see
// Node::last_joined) the template at that position of `ids` is scored first: the bar
// then starts at its score and the others are abandoned at their first mismatches.
// The selection is the same, as the others are still walked in id order and an equal
// score is still settled on wildcards and id; `lead` becomes the position of the
// selected template.
template <class Toks>
Best linear_best(const Miner& miner, std::span<const TemplateId> ids, const Toks& tokens, uint64_t required,
                 uint32_t* lead = nullptr) {
  const size_t n = tokens.size();
  const Template* table = miner.templates().data();
  Best best;
  uint64_t bar = required;
  const bool led = lead && !ids.empty();
  const size_t first = !led ? ids.size() : *lead < ids.size() ? *lead : 0;  // ids.size(): none
  size_t chosen = first;
  if (led) {
    const Template& t = table[ids[first]];
    if (const std::optional<uint64_t> score = score_reaching(t, tokens, bar)) {
      best.take(ids[first], *score, t.wildcards);
      bar = *score;
    }
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    if (k == first) continue;
    const TemplateId id = ids[k];
    const Template& t = table[id];
    const std::optional<uint64_t> score = score_reaching(t, tokens, bar);
    if (!score) continue;
    if (best.take(id, *score, t.wildcards)) {
      bar = *score;
      chosen = k;
      // A perfect match is beaten only by one of a lower id, and those came before.
      if (t.wildcards == 0 && *score == n) break;
    }
  }
  if (led) *lead = static_cast<uint32_t>(chosen);
  return best;
}

template <class Toks>
Best indexed_best(const Miner& miner, const LeafIndex& index, const Toks& tokens,
                  uint64_t required) {
  assert(required > 0);
  const size_t n = tokens.size();
  if (index.size() != n) return {};
  ScratchCounters& scratch = ScratchCounters::local();
  scratch.reset(miner.templates().size());
  auto& deferred = scratch.pairs();
  deferred.clear();

  // Pigeonhole, tightened as the search goes. A template scoring s has a constant
  // equal to the record's token at s positions, and each of those is a key of the
  // index there; so once n - s + 1 positions have been dealt with (their posting list
  // walked, or their token found absent from the index), it has been met. The bar s
  // is `required` until a template qualified, then the best score so far (an equal
  // score can still win on wildcards or id). The record's own template usually turns
  // up in the first short list, after which a few more positions settle the search:
  // most of the n hash lookups are never made, and long lists are walked only when
  // short ones do not suffice, shortest first.
  Best best;
  uint64_t bar = required;
  uint64_t done = 0, absent = 0;
  auto walk = [&](const LeafIndex::Postings& postings) {
    return postings.walk([&](TemplateId id) {
      if (!scratch.first_visit(id)) return false;
      const Template& t = miner.templates()[id];
      const std::optional<uint64_t> score = score_reaching(t, tokens, bar);
      if (!score) return false;
      if (best.take(id, *score, t.wildcards)) {
        bar = *score;
        if (*score == n) return true;  // all constants, all equal: unbeatable
      }
      return false;
    });
  };
  for (size_t p = 0; p < n && done + bar <= n; ++p) {
    const LeafIndex::Postings postings = index.find(p, tokens.token(p));
    if (postings.empty()) {
      ++done;
      // Fewer keyed positions than the bar: nothing (more) can qualify.
      if (n - ++absent < bar) return best;
      continue;
    }
    if (postings.size() > kShortPostings) {
      deferred.push_back({static_cast<uint32_t>(postings.size()), static_cast<uint32_t>(p), postings});
      continue;
    }
    ++done;
    if (walk(postings)) return best;
  }
  if (done + bar <= n && !deferred.empty()) {
    // Every position not deferred has been dealt with, so a template not met yet
    // matches the record only at deferred positions, and one scoring s >= bar is in
    // at least s of their lists. Counting the postings of all of them and scoring
    // only the templates counted at least `bar` times reads each long list once, as
    // a run of 8-byte entries, instead of scoring every template of the
    // n - bar + 1 - done shortest ones: with many templates sharing a token (a
    // masked number, a common word), those lists hold thousands of templates of
    // which the record's shape shares only that token, and scoring each reads its
    // tokens from all over memory. The selection is the same: every template that
    // can reach the bar is scored, and the preference does not depend on the order.
    // The bar only rises while they are scored: the templates counted `bar` times
    // now are noted as their count reaches it, and checked against the bar of the
    // moment.
    std::vector<TemplateId>& candidates = scratch.candidates();
    candidates.clear();
    const uint64_t counted_bar = bar;
    for (const IndexPair& pair : deferred) pair.postings.walk([&](TemplateId id) {
      if (scratch.tally(id) == counted_bar) candidates.push_back(id);
      return false;
    });
    for (const TemplateId id : candidates) {
      if (scratch.get(id) < bar) continue;
      const Template& t = miner.templates()[id];
      const std::optional<uint64_t> score = score_reaching(t, tokens, bar);
      if (score && best.take(id, *score, t.wildcards)) bar = *score;
    }
  }
  return best;
}

// The search: the leaf of the tokens' tree path, then its preferred qualifying
// template. `learning`: the miner's own nodes when the learning step searches, which
// alone leads the linear walk of a leaf and moves the lead (Node::last_joined).
template <class Toks>
Best search_best(const Miner& m, const Toks& tokens, std::vector<Node>* learning = nullptr) {
  const auto leaf = descend(m, tokens);
  if (!leaf) return {};
  const Node& node = m.nodes()[*leaf];
  const uint64_t required = required_score(tokens.size(), m.params().threshold_micro);
  if (node.index && required > 0) return indexed_best(m, *node.index, tokens, required);
  uint32_t* lead = learning ? &(*learning)[*leaf].last_joined : nullptr;
  return linear_best(m, std::span<const TemplateId>(node.templates), tokens, required, lead);
}

}  // namespace

uint64_t required_score(uint64_t n, uint64_t threshold_micro) {
  if (n <= UINT32_MAX && threshold_micro <= 1000000) return (n * threshold_micro + 999999) / 1000000;
  const unsigned __int128 p = static_cast<unsigned __int128>(n) * threshold_micro;
  return static_cast<uint64_t>((p + 999999) / 1000000);
}

template <class Toks>
std::optional<TemplateId> select_linear(const Miner& miner, std::span<const TemplateId> ids,
                                        const Toks& tokens, uint64_t required) {
  return linear_best(miner, ids, view(tokens), required).selected();
}

template <class Toks>
std::optional<TemplateId> select_indexed(const Miner& miner, const LeafIndex& index,
                                         const Toks& tokens, uint64_t required) {
  return indexed_best(miner, index, view(tokens), required).selected();
}

template std::optional<TemplateId> select_linear(const Miner&, std::span<const TemplateId>,
                                                 const TokenizedText&, uint64_t);
template std::optional<TemplateId> select_linear(const Miner&, std::span<const TemplateId>,
                                                 const TokenSeq&, uint64_t);
template std::optional<TemplateId> select_indexed(const Miner&, const LeafIndex&,
                                                  const TokenizedText&, uint64_t);
template std::optional<TemplateId> select_indexed(const Miner&, const LeafIndex&, const TokenSeq&,
                                                  uint64_t);

void index_template(LeafIndex& index, TemplateId id, const TokenSeq& tokens) {
  for (size_t p = 0; p < tokens.size(); ++p) {
    const std::string_view tok = tokens[p];
    if (!is_wildcard(tok)) index.add(p, tok, id);
  }
}

void index_few_constants(FewConstantsIndex& few, TemplateId id, const TokenSeq& tokens) {
  std::string key;
  for (size_t p = 0; p < tokens.size(); ++p)
    if (!is_wildcard(tokens[p])) append_key_constant(key, static_cast<uint32_t>(p), tokens[p]);
  few.by_constants[key].push_back(id);
}

size_t Miner::capacity() const {
  return static_cast<size_t>(std::min<uint64_t>(params_.max_templates, UINT32_MAX));
}

std::optional<TemplateId> Miner::search(const TokenizedText& tokens) const {
  return search_best(*this, view(tokens)).selected();
}
std::optional<TemplateId> Miner::search(const TokenSeq& tokens) const {
  return search_best(*this, view(tokens)).selected();
}

template <class Toks>
void Miner::generalise_tokens(TemplateId id, const Toks& tokens) {
  Template& t = templates_[id];
  const size_t n = t.tokens.size();
  assert(tokens.size() == n);
  size_t first_diff = n;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view cur = t.tokens[i];
    if (!is_wildcard(cur) && !short_equal(cur, tokens.token(i))) {
      first_diff = i;
      break;
    }
  }
  if (first_diff == n) return;  // the common case: the record fits as it is

  ++revision_;
  const uint64_t constants_before = n - t.wildcards;
  TokenSeq out;
  out.reserve(n, t.tokens.byte_size() + n * kWildcard.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string_view cur = t.tokens[i];
    if (i >= first_diff && !is_wildcard(cur) && !short_equal(cur, tokens.token(i))) {
      // The position's words so far were all this constant.
      if (params_.affixes) start_affix(t.affixes, n, i, cur);
      out.push(kWildcard);
      ++t.wildcards;
    } else {
      out.push(cur);
    }
  }
  t.tokens = std::move(out);
  const uint64_t constants_after = n - t.wildcards;
  if (constants_after <= 3 && constants_before != constants_after) {
    auto& entry = per_length_[n];
    if (!entry) entry = std::make_unique<PerLength>();
    if (constants_before >= 4) entry->few_constants.push_back(id);
    // Keyed under the set of constants it has now.
    if (entry->few) index_few_constants(*entry->few, id, t.tokens);
  }
}

std::optional<NodeIndex> Miner::root_in_map(uint64_t n) const {
  const auto it = roots_.find(n);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

void Miner::set_root(uint64_t n, NodeIndex node) {
  roots_.emplace(n, node);
  if (n < kSmallRoots) {
    if (small_roots_.size() <= n) small_roots_.resize(n + 1, kNoRoot);
    small_roots_[n] = node;
  }
}

void Miner::generalise(TemplateId t, const TokenizedText& tokens) { generalise_tokens(t, view(tokens)); }
void Miner::generalise(TemplateId t, const TokenSeq& tokens) { generalise_tokens(t, view(tokens)); }

[[gnu::always_inline]] inline void Miner::place(const SearchMemo::Selection& found, TokensOnDemand& tokens,
                                                uint32_t run, std::optional<int64_t> time,
                                                std::optional<Level> level, std::string_view raw) {
  if (!found.found) return found_template(tokens.get(), run, time, level, raw);
  // A score equal to the constant count means every constant matched: nothing to
  // generalise, which is the common case.
  if (found.score + templates_[found.id].wildcards != found.tokens) {
    // The variants read the constants the record is about to turn into "<*>".
    if (params_.split_constants != 0) [[unlikely]] start_variants(found.id, tokens.get());
    generalise_tokens(found.id, view(tokens.get()));
  }
  Template& t = templates_[found.id];
  // A record the memo answers without cutting it was folded here when first met.
  if (params_.separators && tokens.cut) fold_gaps(t.gaps, *tokens.cut);
  if (params_.affixes && t.wildcards != 0 && tokens.cut) fold_affixes(t.affixes, t.tokens, *tokens.cut);
  t.tick = clock_;
  update_run_stats(t.runs[run], time, level, raw, tracking_);
  if (t.variants.p) [[unlikely]] count_in_variant(t, tokens.get(), run, time, level, raw);
}

void Miner::found_template(const TokenizedText& tokens, uint32_t run, std::optional<int64_t> time,
                           std::optional<Level> level, std::string_view raw) {
  const size_t n = tokens.size();
  if (params_.on_full == OnFull::Pool && templates_.size() >= capacity()) {
    // Straight into the pool: the same as folding a fresh template holding just this
    // record, without building one.
    overflowed_[run] = true;
    update_run_stats(overflow_template(n).runs[run], time, level, raw, tracking_);
    return;
  }
  Template t;
  t.tokens = TokenSeq::from(view(tokens));
  for (size_t i = 0; i < n; ++i) t.wildcards += is_wildcard(t.tokens[i]);
  if (params_.separators) t.gaps = gaps_of(tokens);
  if (params_.affixes && t.wildcards != 0) fold_affixes(t.affixes, t.tokens, tokens);
  t.runs.resize(run_count_);
  update_run_stats(t.runs[run], time, level, raw, tracking_);
  t.tick = clock_;
  insert(std::move(t));
}

// The add step: the memo, else the search (remembered), then place. The tokens are
// read only by the search, by generalisation and by a new template; so a record the
// memo knows, joining a template that it leaves unchanged, is never cut. Inlined
// into both forms of add: the known record's path is the one nearly every record
// takes, and it stays free of calls but the memo's.
[[gnu::always_inline]] inline void Miner::add_record(const SearchMemo::Record& record, TokensOnDemand& tokens,
                                                     uint32_t run, std::optional<int64_t> time,
                                                     std::optional<Level> level, std::string_view raw) {
  assert(run < run_count_);
  ++clock_;
  current_run_ = run;
  if (!memo_) memo_ = std::make_unique<SearchMemo>();
  const SearchMemo::Lookup memo = memo_->look_up(record, revision_);
  if (const SearchMemo::Selection* known = memo.known) return place(*known, tokens, run, time, level, raw);
  const TokenizedText& cut = tokens.get();
  const Best best = search_best(*this, view(cut), &nodes_);
  const SearchMemo::Selection found{best.score, best.id, best.wildcards, static_cast<uint32_t>(cut.size()),
                                    best.found};
  if (memo.at.memorable()) memo_->remember(memo.at, record, revision_, found);
  place(found, tokens, run, time, level, raw);
}

void Miner::add(const TokenizedText& tokens, uint32_t run, std::optional<int64_t> time,
                std::optional<Level> level, std::string_view raw) {
  // Cut by an unknown tokenizer: the memo tells records apart by their spans too.
  TokensOnDemand cut(tokens);
  add_record({tokens.text, tokens.text.size(), 0, tokens.spans}, cut, run, time, level, raw);
}

void Miner::add(std::string_view text, size_t readable, const Tokenizer& tokenizer, TokenizedText& scratch,
                uint32_t run, std::optional<int64_t> time, std::optional<Level> level, std::string_view raw) {
  assert(readable >= text.size());
  TokensOnDemand uncut(text, readable, tokenizer, scratch);
  add_record({text, readable, tokenizer.delimiter_set(), {}}, uncut, run, time, level, raw);
}

std::optional<TemplateId> Miner::insert(Template t) {
  ++revision_;  // eviction may renumber, and the new template may be selected
  if (templates_.size() >= capacity() && !make_room(t)) return std::nullopt;
  const uint64_t n = t.tokens.size();

  NodeIndex node;
  if (auto root = roots_.find(n); root != roots_.end()) {
    node = root->second;
  } else {
    node = static_cast<NodeIndex>(nodes_.size());
    nodes_.emplace_back();
    set_root(n, node);
  }
  const uint64_t depth = levels(n);
  for (uint64_t i = 0; i < depth; ++i) {
    const std::string_view tok = t.tokens[i];
    const std::string_view key = has_digit(tok) ? kWildcard : tok;
    auto& children = nodes_[node].children;
    if (auto it = children.find(hkey(key)); it != children.end()) {
      node = it->second;
      continue;
    }
    std::string_view create = key;
    if (key != kWildcard) {
      const bool has_wild_child = children.contains(hkey(kWildcard));
      if (has_wild_child) {
        if (children.size() >= params_.max_children) {
          node = children.find(hkey(kWildcard))->second;
          continue;
        }
      } else if (children.size() + 1 >= params_.max_children) {
        // Without a "<*>" child the last free place goes to "<*>".
        create = kWildcard;
      }
    }
    const NodeIndex child = static_cast<NodeIndex>(nodes_.size());
    children.emplace(std::string(create), child);  // before the arena grows
    nodes_.emplace_back();
    node = child;
  }

  return attach(node, std::move(t));
}

TemplateId Miner::attach(NodeIndex node, Template t) {
  const TemplateId id = static_cast<TemplateId>(templates_.size());
  const uint64_t n = t.tokens.size();
  Node& leaf = nodes_[node];
  leaf.templates.push_back(id);
  if (leaf.index) {
    index_template(*leaf.index, id, t.tokens);
  } else if (leaf.templates.size() >= kLeafIndexThreshold) {
    leaf.index = std::make_unique<LeafIndex>(n);
    for (TemplateId other : leaf.templates)
      index_template(*leaf.index, other, other == id ? t.tokens : templates_[other].tokens);
  }

  by_length_[n].push_back(id);
  auto& entry = per_length_[n];
  if (!entry) entry = std::make_unique<PerLength>();
  if (n - t.wildcards <= 3) {
    entry->few_constants.push_back(id);
    if (entry->few) index_few_constants(*entry->few, id, t.tokens);
  }
  // Built only under exclusive access or behind call_once; a set pointer means built.
  if (entry->index) index_template(*entry->index, id, t.tokens);

  templates_.push_back(std::move(t));
  return id;
}

}  // namespace tessera
