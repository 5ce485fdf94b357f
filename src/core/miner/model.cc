#include "core/miner/model.hpp"

#include <algorithm>

namespace tessera {

void TokenSeq::set_wildcard(size_t i) {
  TokenSeq out;
  out.bytes_.reserve(bytes_.size() + kWildcard.size());
  out.offs_.reserve(offs_.size());
  for (size_t k = 0; k < size(); ++k) out.push(k == i ? kWildcard : (*this)[k]);
  *this = std::move(out);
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
