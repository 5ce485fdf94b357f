// Take snapshot and Restore. Restore checks the snapshot before using any index in it:
// the tree is walked from the roots with an explicit stack (no recursion on a depth
// the file controls), every node and template is visited at most once, so the checks
// cost O(nodes + templates + path tokens) and cannot read outside the snapshot.
#include "core/miner/snapshot.hpp"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "core/miner/search.hpp"

namespace tessera {
namespace {

// Starts from the totals carried from an earlier state and adds every run of this call. Counts and
// per-level counts saturate instead of wrapping, first takes the minimum and last the maximum:
// saved_count 5 with runs counting 2 and 3 gives 10. Gaps are copied only with separators and
// affixes compacted only with affixes, so a miner that does not track them saves empty ones.
SnapshotTemplate summed(const Template& t, bool separators, bool affixes) {
  SnapshotTemplate s;
  s.tokens = t.tokens;
  if (separators) s.gaps = t.gaps;
  if (affixes) s.affixes = compact_affixes(t.affixes, t.tokens);
  s.levels = t.saved_levels;
  s.count = t.saved_count;
  s.first = t.saved_first;
  s.last = t.saved_last;
  for (const RunStats& r : t.runs) {
    s.count = saturating_add(s.count, r.count);
    for (size_t l = 0; l < kLevelCount; ++l) s.levels.n[l] = saturating_add(s.levels.n[l], r.levels.n[l]);
    s.first = std::min(s.first, r.first);
    s.last = std::max(s.last, r.last);
  }
  return s;
}

uint32_t wildcards_of(const TokenSeq& tokens) {
  uint32_t w = 0;
  // Each comparison adds 1 or 0.
  for (size_t i = 0; i < tokens.size(); ++i) w += tokens[i] == kWildcard;
  return w;
}

EngineError invalid(const char* text) { return EngineError::miner_state(text); }

// Saved affixes: none, or one summary per token, each at a "<*>" when it knows
// anything, its prefix and suffix stored end to end, no stored word where it knows
// none.
bool affixes_fit(const SnapshotTemplate& t) {
  const Affixes& a = t.affixes;
  // Empty affixes must carry no words either; otherwise facts and words both need exactly one
  // entry per token.
  if (a.empty()) return a.words.size() == 0;
  if (a.facts.size() != t.tokens.size() || a.words.size() != a.facts.size()) return false;
  for (size_t i = 0; i < a.facts.size(); ++i) {
    const AffixFacts& f = a.facts[i];
    if (f.kind == AffixFacts::kNone) {
      // A position that knows nothing must hold no word and all-zero facts.
      if (!a.words[i].empty() || f.prefix || f.suffix || f.shortest || f.after || f.before) return false;
      continue;
    }
    if (f.kind != AffixFacts::kWords || !t.tokens.is_wildcard(i)) return false;
    // The sum is widened to 64 bits so that two large fields cannot wrap around into a match with
    // the word's length.
    if (uint64_t{f.prefix} + f.suffix != a.words[i].size() || f.after > 3 || f.before > 3) return false;
  }
  return true;
}

// The checks of a snapshot, in their fixed order; the first failure is returned.
Status check_snapshot(const MinerSnapshot& s, size_t run_count) {
  // The whole-snapshot checks come before the walk; their order decides which message a snapshot
  // with several faults reports.
  if (run_count == 0) return invalid("at least one run is needed");
  if (s.depth < 3) return invalid("depth must be at least 3");
  // The threshold is held in millionths, so 1000000 stands for 1.0.
  if (s.threshold_micro > 1000000) return invalid("the similarity threshold must be within [0, 1]");
  if (s.max_children == 0 || s.max_templates == 0)
    return invalid("max_children and max_templates must be at least 1");
  if (s.templates.size() > s.max_templates)
    return EngineError::miner_state(std::to_string(s.templates.size()) + " templates exceed max_templates " +
                                    std::to_string(s.max_templates));
  // Node and template ids are held as uint32_t, so each count must stay below 2^32.
  if (s.templates.size() >= (uint64_t{1} << 32) || s.nodes.size() >= (uint64_t{1} << 32))
    return invalid("too many nodes or templates");
  for (const SnapshotTemplate& t : s.templates)
    for (size_t i = 0; i < t.tokens.size(); ++i)
      if (t.tokens[i].empty()) return invalid("a template has an empty token");
  const auto gaps_fit = [](const SnapshotTemplate& t) {
    return t.gaps.size() == 0 || t.gaps.size() == t.tokens.size() + 1;
  };
  for (const SnapshotTemplate& t : s.templates)
    if (!gaps_fit(t)) return invalid("a template's separators do not fit its tokens");
  for (const auto& [n, t] : s.overflow)
    if (!gaps_fit(t)) return invalid("a template's separators do not fit its tokens");
  for (const SnapshotTemplate& t : s.templates)
    if (!affixes_fit(t)) return invalid("a template's affixes do not fit its tokens");
  for (const auto& [n, t] : s.overflow)
    if (!affixes_fit(t)) return invalid("a template's affixes do not fit its tokens");
  // Strict order also rejects two roots of one length.
  for (size_t i = 1; i < s.roots.size(); ++i)
    if (s.roots[i - 1].first >= s.roots[i].first) return invalid("the roots are not ordered by length");

  const size_t node_count = s.nodes.size();
  const size_t template_count = s.templates.size();
  // One flag per node and per template: a second visit fails, and after the walk any unset flag
  // means unreachable or unplaced.
  std::vector<uint8_t> entered(node_count, 0);
  std::vector<uint8_t> placed(template_count, 0);
  // A node on the walk, its level below the root, and the index of the next child to visit.
  struct Frame {
    uint32_t node;
    uint64_t level;
    size_t next_child;
  };
  std::vector<Frame> stack;
  std::vector<std::string_view> path;  // keys from the root to the top frame

  for (const auto& entry : s.roots) {
    // Plain names: lambdas below capture them (clang does not capture structured bindings).
    const uint64_t n = entry.first;
    const uint32_t root = entry.second;
    if (root >= node_count) return invalid("a root points outside the nodes");
    // Templates of n tokens sit at level min(n - 1, depth - 3), and depth was checked to be at
    // least 3, so this cannot wrap. With depth 4, a length-5 root has its leaves one level down,
    // while a length-1 root and the root of length 0 are leaves themselves.
    const uint64_t leaf_level = n == 0 ? 0 : std::min<uint64_t>(n - 1, s.depth - 3);
    // Checks one node before its children are walked: below leaf_level it must be inner, with no
    // templates; at leaf_level it must be a leaf, with no children, so the walk never goes past
    // leaf_level.
    auto enter = [&](uint32_t index, uint64_t level) -> Status {
      if (entered[index]) return invalid("a node is reached twice");
      entered[index] = 1;
      const SnapshotNode& node = s.nodes[index];
      if (level < leaf_level) {
        if (!node.templates.empty()) return invalid("an inner node holds templates");
        if (node.children.size() > s.max_children) return invalid("a node has more children than max_children");
      } else if (!node.children.empty()) {
        return invalid("a leaf has children");
      }
      // Strict order also rejects duplicate keys.
      for (size_t c = 1; c < node.children.size(); ++c)
        if (!(node.children[c - 1].first < node.children[c].first))
          return invalid("the children of a node are not ordered by token");
      for (const auto& [key, child] : node.children) {
        if (key.empty()) return invalid("a child has an empty token");
        if (has_digit(key) && key != kWildcard) return invalid("a token with a digit is a child of its own");
      }
      if (level == leaf_level) {
        for (TemplateId id : node.templates) {
          if (id >= template_count) return invalid("a leaf points to a template that does not exist");
          if (placed[id]) return invalid("a template is in two leaves");
          placed[id] = 1;
          const TokenSeq& tokens = s.templates[id].tokens;
          if (tokens.size() != n) return invalid("a template is in a leaf of another length");
          // The path holds one key per level above this leaf, at most n - 1, so tokens[j] stays
          // inside the template. A key and a token agree when they are equal or when either one is
          // the wildcard.
          for (size_t j = 0; j < path.size(); ++j) {
            if (path[j] == kWildcard || path[j] == tokens[j] || tokens[j] == kWildcard) continue;
            return invalid("a template does not follow the path of its leaf");
          }
        }
      }
      // Pushed only once every check has passed; the loop below then walks its children.
      stack.push_back({index, level, 0});
      return {};
    };

    // Each root's walk starts with an empty stack and path.
    stack.clear();
    path.clear();
    TESSERA_TRY(enter(root, 0));
    while (!stack.empty()) {
      Frame& top = stack.back();
      const SnapshotNode& node = s.nodes[top.node];
      // All children are done: the frame leaves, and its key leaves with it. The root has no key,
      // hence the empty check.
      if (top.next_child == node.children.size()) {
        stack.pop_back();
        if (!path.empty()) path.pop_back();
        continue;
      }
      // next_child is advanced here, while top still refers to a live frame.
      const auto& [key, child] = node.children[top.next_child++];
      // Bounds are checked before enter indexes entered and nodes.
      if (child >= node_count) return invalid("a child points outside the nodes");
      const uint64_t level = top.level + 1;
      path.push_back(key);
      TESSERA_TRY(enter(child, level));  // may reallocate the stack: `top` is not used after
    }
  }
  // Every node must lie under some root.
  if (std::find(entered.begin(), entered.end(), 0) != entered.end())
    return invalid("a node cannot be reached from a root");
  // Together with the twice-placed check, this puts each template in exactly one leaf.
  if (std::find(placed.begin(), placed.end(), 0) != placed.end()) return invalid("a template is in no leaf");

  for (size_t i = 1; i < s.overflow.size(); ++i)
    if (s.overflow[i - 1].first >= s.overflow[i].first)
      return invalid("the overflow templates are not ordered by length");
  // An overflow template keyed by n must be exactly n wildcards: key 3 needs "<*> <*> <*>".
  for (const auto& [n, t] : s.overflow) {
    bool wild = t.tokens.size() == n;
    for (size_t i = 0; wild && i < t.tokens.size(); ++i) wild = t.tokens[i] == kWildcard;
    if (!wild) return invalid("an overflow template is not made of wildcards of its length");
  }

  std::vector<uint8_t> linked(template_count, 0);
  // Links must be in range, strictly increasing by source (so each template has at most one link),
  // and never self-links.
  for (size_t i = 0; i < s.links.size(); ++i) {
    const auto [from, to] = s.links[i];
    if (from >= template_count || to >= template_count) return invalid("a link points outside the templates");
    if (i > 0 && s.links[i - 1].first >= from) return invalid("the links are not ordered by template");
    if (from == to) return invalid("a template links to itself");
    linked[from] = 1;
  }
  // Runs after every source is marked. A target may not have a link of its own, so 1 to 2 together
  // with 2 to 3 fails, and chains stay one step long.
  for (const auto& [from, to] : s.links)
    if (linked[to]) return invalid("a link leads to a template that has a link");

  // The ranks must form a permutation: one per template, each below the template count, none
  // repeated.
  if (s.recency) {
    const auto& ranks = *s.recency;
    if (ranks.size() != template_count)
      return EngineError::miner_state(std::to_string(ranks.size()) + " recency ranks for " +
                                      std::to_string(template_count) + " templates");
    std::vector<uint8_t> seen(template_count, 0);
    for (uint32_t r : ranks) {
      if (r >= template_count || seen[r]) return invalid("the recency ranks are not a permutation of the templates");
      seen[r] = 1;
    }
  }
  return {};
}

// Per-run stats start as run_count default entries while the saved totals carry over; the wildcard
// count is recomputed from the tokens, not read from the snapshot.
Template restored(SnapshotTemplate&& s, size_t run_count, bool separators, bool affixes) {
  Template t;
  t.tokens = std::move(s.tokens);
  if (separators) t.gaps = std::move(s.gaps);
  if (affixes) t.affixes = std::move(s.affixes);
  t.wildcards = wildcards_of(t.tokens);
  t.runs.resize(run_count);
  t.saved_levels = s.levels;
  t.saved_count = s.count;
  t.saved_first = s.first;
  t.saved_last = s.last;
  return t;
}

}  // namespace

// The operations that read or build the miner's private fields.
struct MinerSnapshots {
  static MinerSnapshot take(const Miner& miner);
  static std::unique_ptr<Miner> build(MinerSnapshot&& s, const MinerParams& params, size_t run_count);
};

MinerSnapshot take_snapshot(const Miner& miner) { return MinerSnapshots::take(miner); }

// Children and roots are sorted because check_snapshot requires strictly increasing order.
// Templates keep their ids as positions, and links come out increasing by source because ids are
// walked in order.
MinerSnapshot MinerSnapshots::take(const Miner& miner) {
  MinerSnapshot s;
  s.nodes.reserve(miner.nodes_.size());
  for (const Node& node : miner.nodes_) {
    SnapshotNode& out = s.nodes.emplace_back();
    out.children.reserve(node.children.size());
    for (const auto& [key, child] : node.children) out.children.emplace_back(key, child);
    std::sort(out.children.begin(), out.children.end());
    out.templates = node.templates;
  }
  s.roots.assign(miner.roots_.begin(), miner.roots_.end());
  std::sort(s.roots.begin(), s.roots.end());
  s.templates.reserve(miner.templates_.size());
  s.separators = miner.params_.separators;
  s.affixes = miner.params_.affixes;
  for (const Template& t : miner.templates_) s.templates.push_back(summed(t, s.separators, s.affixes));
  for (const auto& [n, t] : miner.overflow_) s.overflow.emplace_back(n, summed(t, s.separators, s.affixes));
  for (size_t id = 0; id < miner.templates_.size(); ++id)
    if (miner.templates_[id].counts_for != kNoLink)
      s.links.emplace_back(static_cast<uint32_t>(id), miner.templates_[id].counts_for);
  if (miner.params_.on_full == OnFull::Evict) {
    const auto& ts = miner.templates_;
    std::vector<TemplateId> order(ts.size());
    std::iota(order.begin(), order.end(), TemplateId{0});
    // Ranks order the templates by tick, ties broken by id: ticks 7, 3, 9 give order 1, 0, 2 and
    // ranks 1, 0, 2. Restoring uses the ranks as ticks, so the relative recency survives while the
    // values shrink to 0 through count - 1.
    std::sort(order.begin(), order.end(), [&](TemplateId a, TemplateId b) {
      return ts[a].tick != ts[b].tick ? ts[a].tick < ts[b].tick : a < b;
    });
    std::vector<uint32_t> ranks(ts.size());
    for (size_t rank = 0; rank < order.size(); ++rank) ranks[order[rank]] = static_cast<uint32_t>(rank);
    s.recency = std::move(ranks);
  }
  // Saved so that restore_miner can refuse a request with other parameters.
  s.depth = miner.params_.depth;
  s.threshold_micro = miner.params_.threshold_micro;
  s.max_children = miner.params_.max_children;
  s.max_templates = miner.params_.max_templates;
  return s;
}

Result<std::unique_ptr<Miner>> restore_miner(const MinerSnapshot& snapshot, const MinerParams& params,
                                             size_t run_count) {
  // Copies once, then shares the moving overload.
  MinerSnapshot copy = snapshot;
  return restore_miner(std::move(copy), params, run_count);
}

Result<std::unique_ptr<Miner>> restore_miner(MinerSnapshot&& s, const MinerParams& params, size_t run_count) {
  // Parameters are compared before any snapshot check, so a mismatch reports kOtherParameters even
  // when the snapshot is also faulty.
  if (params.depth != s.depth || params.threshold_micro != s.threshold_micro ||
      params.max_children != s.max_children || params.max_templates != s.max_templates)
    return EngineError::message(kOtherParameters);
  TESSERA_TRY(check_snapshot(s, run_count));
  // build indexes the snapshot without checking it, so it relies on check_snapshot passing first.
  return MinerSnapshots::build(std::move(s), params, run_count);
}

std::unique_ptr<Miner> MinerSnapshots::build(MinerSnapshot&& s, const MinerParams& params, size_t run_count) {
  auto miner = std::make_unique<Miner>(params, run_count);
  Miner& m = *miner;
  const size_t count = s.templates.size();
  // Kept only when both the request and the snapshot track them.
  const bool separators = params.separators && s.separators;
  const bool affixes = params.affixes && s.affixes;

  m.templates_.reserve(count);
  for (size_t id = 0; id < count; ++id) {
    Template& t = m.templates_.emplace_back(restored(std::move(s.templates[id]), run_count, separators, affixes));
    // Without recency ranks, the id serves as the tick.
    t.tick = s.recency ? (*s.recency)[id] : id;
  }
  for (const auto& [from, to] : s.links) m.templates_[from].counts_for = to;

  m.roots_.reserve(s.roots.size());
  for (const auto& [n, node] : s.roots) m.set_root(n, node);
  for (size_t id = 0; id < count; ++id) {
    const Template& t = m.templates_[id];
    const uint64_t n = t.tokens.size();
    m.by_length_[n].push_back(static_cast<TemplateId>(id));
    auto& entry = m.per_length_[n];
    if (!entry) entry = std::make_unique<PerLength>();
    // The constant count is n minus wildcards, which cannot go negative since wildcards counts
    // tokens: 5 tokens with 2 wildcards leave 3 constants and join few_constants.
    if (n - t.wildcards <= 3) entry->few_constants.push_back(static_cast<TemplateId>(id));
  }

  m.nodes_.resize(s.nodes.size());
  for (size_t i = 0; i < s.nodes.size(); ++i) {
    SnapshotNode& from = s.nodes[i];
    Node& node = m.nodes_[i];
    node.children.reserve(from.children.size());
    for (auto& [key, child] : from.children) node.children.emplace(std::move(key), child);
    node.templates = std::move(from.templates);
    if (node.templates.size() >= kLeafIndexThreshold) {
      // Every template in a leaf has the leaf's length (checked on restore), so the first one
      // sizes the index.
      node.index = std::make_unique<LeafIndex>(m.templates_[node.templates.front()].tokens.size());
      for (TemplateId id : node.templates) index_template(*node.index, id, m.templates_[id].tokens);
    }
  }

  for (auto& [n, t] : s.overflow) {
    Template o = restored(std::move(t), run_count, separators, affixes);
    // Overflow templates restart at tick 0.
    o.tick = 0;
    m.overflow_.emplace(n, std::move(o));
  }

  // The clock starts at count, above every restored tick, since each of those is below count.
  m.clock_ = count;
  m.watermark_ = count;
  m.current_run_ = 0;
  return miner;
}

}  // namespace tessera
