// Linking templates that differ only by the length of runs of "<*>" (see
// run_merging.hpp). Runs once per call at the end of mining, over the table: one key
// per template and one hash lookup, nothing on the path of a record.
#include "core/miner/run_merging.hpp"

#include <cstring>

#include "absl/container/flat_hash_map.h"
#include "core/miner/model.hpp"

namespace tessera {

std::optional<std::string> run_key(const TokenSeq& tokens) {
  std::string key;
  bool constant = false, in_run = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const bool wild = tokens.is_wildcard(i);
    if (wild && in_run) continue;
    in_run = wild;
    constant = constant || !wild;
    const std::string_view t = tokens[i];
    const uint32_t n = static_cast<uint32_t>(t.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof(n));
    key.append(t);
  }
  if (!constant) return std::nullopt;
  return key;
}

bool shown_before(const TokenSeq& ta, uint32_t ia, const TokenSeq& tb, uint32_t ib) {
  if (ta.size() != tb.size()) return ta.size() < tb.size();
  for (size_t i = 0; i < ta.size(); ++i)
    if (ta[i] != tb[i]) return ta[i] < tb[i];
  return ia < ib;
}

void Miner::merge_runs() {
  if (!params_.merge_runs) return;
  const size_t count = templates_.size();
  // Key -> the template the group is shown as, so far.
  absl::flat_hash_map<std::string, TemplateId> shown;
  std::vector<std::optional<std::string>> keys(count);
  for (size_t id = 0; id < count; ++id) {
    templates_[id].counts_for = kNoLink;
    keys[id] = run_key(templates_[id].tokens);
    if (!keys[id]) continue;
    const TemplateId self = static_cast<TemplateId>(id);
    auto [it, fresh] = shown.try_emplace(*keys[id], self);
    if (!fresh && shown_before(templates_[id].tokens, self, templates_[it->second].tokens, it->second))
      it->second = self;
  }
  for (size_t id = 0; id < count; ++id) {
    if (!keys[id]) continue;
    const TemplateId to = shown.find(*keys[id])->second;
    if (to != id) templates_[id].counts_for = to;
  }
}

}  // namespace tessera
