#include "core/freeze.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include "absl/container/flat_hash_map.h"
#include "core/miner/separators.hpp"
#include "core/utf8.hpp"

namespace tessera {

uint64_t FrozenTemplate::total() const {
  uint64_t sum = 0;
  for (const RunStats& r : runs) sum = saturating_add(sum, r.count);
  return sum;
}

namespace {

// SHA-256 fetched from the default provider once for the process: a digest named by
// EVP_sha256() is looked up again on every call, which costs more than hashing a
// template's text. Null when the fetch failed; the named digest is used then.
const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

std::string template_id(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 of in-memory bytes cannot fail short of memory exhaustion; a zeroed
  // digest would still give a well-formed id.
  if (EVP_Digest(text.data(), text.size(), digest, &len, sha256(), nullptr) != 1)
    std::fill(digest, digest + 8, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (size_t i = 0; i < 8; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 15];
  }
  return id;
}

std::vector<FrozenTemplate> freeze(std::vector<FreezeEntry> entries) {
  std::vector<FrozenTemplate> out;
  out.reserve(entries.size());
  std::vector<std::optional<FreezeEntry::Shown>> shown;  // by position in `out`
  absl::flat_hash_map<std::string, size_t> by_text;
  by_text.reserve(entries.size());
  for (FreezeEntry& e : entries) {
    std::string text = utf8_lossy(e.joined);
    auto [it, fresh] = by_text.try_emplace(text, out.size());
    if (!fresh) {
      fold_runs(out[it->second].runs, std::move(e.runs));
      if (shown[it->second] && e.shown) fold_gaps(shown[it->second]->gaps, e.shown->gaps);
      continue;
    }
    FrozenTemplate f;
    f.id = template_id(text);
    f.text = std::move(text);
    f.runs = std::move(e.runs);
    out.push_back(std::move(f));
    shown.push_back(std::move(e.shown));
  }
  for (size_t i = 0; i < out.size(); ++i)
    if (shown[i]) out[i].display = utf8_lossy(display_text(shown[i]->tokens, shown[i]->gaps));
  // Totals once, then sort positions: texts are unique, so the order is total.
  std::vector<std::pair<uint64_t, size_t>> keys(out.size());
  for (size_t i = 0; i < out.size(); ++i) keys[i] = {out[i].total(), i};
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return out[a.second].text < out[b.second].text;
  });
  std::vector<FrozenTemplate> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

namespace {

std::optional<FreezeEntry::Shown> shown(const Miner& miner, const Template& t) {
  if (!miner.params().separators) return std::nullopt;
  return FreezeEntry::Shown{t.tokens, t.gaps};
}

}  // namespace

std::vector<FrozenTemplate> freeze_miner(const Miner& miner) {
  std::vector<FreezeEntry> entries;
  entries.reserve(miner.templates().size() + miner.overflow().size());
  for (TemplateId id = 0; id < miner.templates().size(); ++id) {
    const Template& as = miner.reported(id);
    entries.push_back({as.tokens.joined(), miner.templates()[id].runs, shown(miner, as)});
  }
  for (const auto& [n, o] : miner.overflow()) entries.push_back({o.tokens.joined(), o.runs, shown(miner, o)});
  return freeze(std::move(entries));
}

namespace {

std::string wildcards_text(uint64_t n) {
  std::string out;
  out.reserve(n * (kWildcard.size() + 1));
  for (uint64_t i = 0; i < n; ++i) {
    if (i) out.push_back(' ');
    out.append(kWildcard);
  }
  return out;
}

}  // namespace

CountedTemplates freeze_counted(const Miner& miner, CountAccumulator counts) {
  CountedTemplates out;
  out.overflowed = miner.overflowed();
  if (out.overflowed.size() < counts.run_count()) out.overflowed.resize(counts.run_count(), false);
  std::vector<FreezeEntry> entries;
  const std::vector<TemplateId> ids = counts.counted_ids();
  entries.reserve(ids.size() + counts.unmatched().size() + counts.pooled().size());
  for (TemplateId id : ids) {
    const Template& as = miner.reported(id);
    entries.push_back({as.tokens.joined(), counts.take_template_runs(id), shown(miner, as)});
  }
  // Records that fit no template come back under the text of n wildcards, and so do
  // the records counted against the miner's overflow template of their token count.
  std::map<uint64_t, std::vector<RunStats>> unmatched = counts.take_unmatched();
  std::map<uint64_t, std::vector<RunStats>> pooled = counts.take_pooled();
  for (auto* table : {&unmatched, &pooled}) {
    for (auto& [n, runs] : *table) {
      for (size_t r = 0; r < runs.size(); ++r)
        if (runs[r].count > 0) out.overflowed[r] = true;
      std::optional<FreezeEntry::Shown> wildcards;
      if (miner.params().separators) {
        wildcards.emplace();
        for (uint64_t i = 0; i < n; ++i) wildcards->tokens.push(kWildcard);
      }
      entries.push_back({wildcards_text(n), std::move(runs), std::move(wildcards)});
    }
  }
  out.templates = freeze(std::move(entries));
  return out;
}

std::vector<FrozenTemplate> freeze_model(const MinerSnapshot& snapshot, bool separators) {
  std::vector<FreezeEntry> entries;
  entries.reserve(snapshot.templates.size() + snapshot.overflow.size());
  auto add = [&](const SnapshotTemplate& t, const SnapshotTemplate& as) {
    RunStats saved;
    saved.levels = t.levels;
    saved.count = t.count;
    saved.first = t.first;
    saved.last = t.last;
    std::optional<FreezeEntry::Shown> shown;
    if (separators) shown = FreezeEntry::Shown{as.tokens, snapshot.separators ? as.gaps : TokenSeq()};
    entries.push_back({as.tokens.joined(), {std::move(saved)}, std::move(shown)});
  };
  // A linked template is shown as the one it counts for (a restored snapshot's links
  // are checked, so each names another template).
  std::vector<uint32_t> shown_as(snapshot.templates.size(), kNoLink);
  for (const auto& [member, to] : snapshot.links)
    if (member < shown_as.size() && to < shown_as.size()) shown_as[member] = to;
  for (size_t id = 0; id < snapshot.templates.size(); ++id)
    add(snapshot.templates[id], snapshot.templates[shown_as[id] == kNoLink ? id : shown_as[id]]);
  for (const auto& [n, t] : snapshot.overflow) add(t, t);
  return freeze(std::move(entries));
}

void drop_uncounted(std::vector<FrozenTemplate>& templates) {
  std::erase_if(templates, [](const FrozenTemplate& t) { return t.total() == 0; });
}

}  // namespace tessera
