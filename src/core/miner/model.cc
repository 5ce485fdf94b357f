#include "core/miner/model.hpp"

#include <algorithm>
#include <cstring>

#include "core/miner/search.hpp"
#include "core/utf8.hpp"

namespace tessera {

TokenSeq::TokenSeq(const TokenSeq& other) {
  if (other.n_ == 0) return;
  reserve(other.n_, other.bytes_);
  std::memcpy(offs(), other.offs(), (size_t{other.n_} + 1) * sizeof(uint32_t));
  std::memcpy(data(), other.data(), other.bytes_);
  n_ = other.n_;
  bytes_ = other.bytes_;
}

void TokenSeq::reserve(size_t tokens, size_t bytes) {
  if (buf_ && tokens <= cap_n_ && bytes <= cap_bytes_) return;
  const uint32_t cap_n = static_cast<uint32_t>(std::max<size_t>(tokens, cap_n_));
  const uint32_t cap_bytes = static_cast<uint32_t>(std::max<size_t>(bytes, cap_bytes_));
  char* buf = new char[(size_t{cap_n} + 1) * sizeof(uint32_t) + cap_bytes];
  uint32_t* offs = reinterpret_cast<uint32_t*>(buf);
  offs[0] = 0;
  if (buf_) {
    std::memcpy(offs, this->offs(), (size_t{n_} + 1) * sizeof(uint32_t));
    std::memcpy(buf + (size_t{cap_n} + 1) * sizeof(uint32_t), data(), bytes_);
    delete[] buf_;
  }
  buf_ = buf;
  cap_n_ = cap_n;
  cap_bytes_ = cap_bytes;
}

void TokenSeq::set_wildcard(size_t i) {
  TokenSeq out;
  out.reserve(n_, bytes_ + kWildcard.size());
  for (size_t k = 0; k < size(); ++k) out.push(k == i ? kWildcard : (*this)[k]);
  *this = std::move(out);
}

PostingList& PostingList::operator=(const PostingList& other) {
  if (this == &other) return *this;
  if (on_heap()) delete[] heap_;
  size_ = other.size_;
  cap_ = std::max(kInline, other.size_);
  if (on_heap()) heap_ = new TemplateId[cap_];
  std::copy(other.begin(), other.end(), begin());
  return *this;
}

void PostingList::grow() {
  const uint32_t cap = cap_ * 2;
  TemplateId* bigger = new TemplateId[cap];
  std::copy(begin(), end(), bigger);
  if (on_heap()) delete[] heap_;
  heap_ = bigger;
  cap_ = cap;
}

void PostingList::swap(PostingList& other) noexcept {
  std::swap(size_, other.size_);
  std::swap(cap_, other.cap_);
  // The union's bytes: the heap pointer or the inline ids, whichever is live.
  char a[sizeof(heap_)];
  std::memcpy(a, &heap_, sizeof(heap_));
  std::memcpy(&heap_, &other.heap_, sizeof(heap_));
  std::memcpy(&other.heap_, a, sizeof(heap_));
}

std::string TokenSeq::joined() const {
  std::string out;
  out.reserve(bytes_ + size());
  for (size_t i = 0; i < size(); ++i) {
    if (i) out.push_back(' ');
    out.append((*this)[i]);
  }
  return out;
}

void update_run_stats(RunStats& stats, std::optional<int64_t> time, uint8_t level,
                      std::string_view raw) {
  stats.count = saturating_add(stats.count, 1);
  if (time) {
    stats.first = std::min(stats.first, *time);
    stats.last = std::max(stats.last, *time);
  }
  if (level < kLevelCount) stats.levels.n[level] = saturating_add(stats.levels.n[level], 1);
  if (!stats.example) stats.example = utf8_lossy_prefix(raw, kExampleMax);
}

namespace {
void fold_counts(RunStats& into, const RunStats& from) {
  into.count = saturating_add(into.count, from.count);
  into.first = std::min(into.first, from.first);
  into.last = std::max(into.last, from.last);
  for (size_t l = 0; l < kLevelCount; ++l)
    into.levels.n[l] = saturating_add(into.levels.n[l], from.levels.n[l]);
}
}  // namespace

void fold_run_stats(RunStats& into, RunStats&& from) {
  fold_counts(into, from);
  if (!into.example) into.example = std::move(from.example);
}

void fold_run_stats(RunStats& into, const RunStats& from) {
  fold_counts(into, from);
  if (!into.example) into.example = from.example;
}

void fold_runs(std::vector<RunStats>& into, std::vector<RunStats>&& from) {
  for (size_t r = 0; r < into.size() && r < from.size(); ++r)
    fold_run_stats(into[r], std::move(from[r]));
}

Miner::Miner(MinerParams params, size_t run_count)
    : overflowed_(run_count, false),
      evicted_(run_count, 0),
      params_(params),
      run_count_(run_count) {}

std::vector<TemplateId> Miner::new_templates() {
  std::vector<TemplateId> ids;
  ids.reserve(templates_.size() - std::min(watermark_, templates_.size()));
  for (size_t i = watermark_; i < templates_.size(); ++i) ids.push_back(static_cast<TemplateId>(i));
  watermark_ = templates_.size();
  return ids;
}

PerLength* Miner::per_length(uint64_t n) const {
  auto it = per_length_.find(n);
  return it == per_length_.end() ? nullptr : it->second.get();
}

const std::vector<TemplateId>& Miner::by_length(uint64_t n) const {
  static const std::vector<TemplateId> kEmpty;
  auto it = by_length_.find(n);
  return it == by_length_.end() ? kEmpty : it->second;
}

const LeafIndex& Miner::per_length_index(uint64_t n, PerLength& entry) const {
  std::call_once(entry.built, [&] {
    auto index = std::make_unique<LeafIndex>();
    index->positions.resize(n);
    for (TemplateId id : by_length(n)) index_template(*index, id, templates_[id].tokens);
    entry.index = std::move(index);
  });
  return *entry.index;
}

void ScratchCounters::reset(size_t template_count) {
  if (stamps_.size() < template_count) {
    stamps_.resize(template_count, 0);
    counts_.resize(template_count, 0);
  }
  touched_.clear();
  if (++generation_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

ScratchCounters& ScratchCounters::local() {
  thread_local ScratchCounters scratch;
  return scratch;
}

}  // namespace tessera
