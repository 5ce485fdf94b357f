#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tessera {

using TemplateId = uint32_t;

// The ids of one posting list, in insertion order. Most lists hold one or two ids,
// so those live inline and a list costs 16 bytes; longer ones move to the heap.
class PostingList {
 public:
  PostingList() = default;
  PostingList(const PostingList& other) { *this = other; }
  PostingList(PostingList&& other) noexcept : size_(other.size_), cap_(other.cap_) {
    std::memcpy(&heap_, &other.heap_, sizeof(heap_));  // the pointer or the inline ids
    other.size_ = 0;
    other.cap_ = kInline;
  }
  PostingList& operator=(const PostingList& other);
  PostingList& operator=(PostingList&& other) noexcept {
    if (this != &other) {
      PostingList moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~PostingList() {
    if (on_heap()) delete[] heap_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const TemplateId* begin() const { return on_heap() ? heap_ : inline_; }
  const TemplateId* end() const { return begin() + size_; }
  TemplateId* begin() { return on_heap() ? heap_ : inline_; }
  TemplateId* end() { return begin() + size_; }
  TemplateId operator[](size_t i) const { return begin()[i]; }
  TemplateId* data() { return begin(); }
  void push_back(TemplateId id) {
    if (size_ == cap_) grow();
    begin()[size_++] = id;
  }
  // Keeps the first n ids; n <= size().
  void resize(size_t n) { size_ = static_cast<uint32_t>(n); }

 private:
  static constexpr uint32_t kInline = 2;
  bool on_heap() const { return cap_ > kInline; }
  void grow();
  void swap(PostingList& other) noexcept;

  union {
    TemplateId inline_[kInline];
    TemplateId* heap_;
  };
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

}  // namespace tessera
