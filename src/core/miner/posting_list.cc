/*
 * Out-of-line copy, growth and swap of PostingList, whose ids sit inline while cap_ is 2 and in an
 * owned heap array once cap_ exceeds it; cap_ alone says which union member is live, so each step
 * sets both together.
 */
#include "core/miner/posting_list.hpp"

#include <algorithm>
#include <utility>

namespace tessera {

PostingList& PostingList::operator=(const PostingList& other) {
  if (this == &other) return *this;
  // The old array is freed before cap_ is overwritten, because on_heap() reads the current cap_.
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
  // The ids are copied out before heap_ is written, since heap_ shares its bytes with the inline
  // ids.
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

}  // namespace tessera
