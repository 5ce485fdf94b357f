#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/wildcard.hpp"

namespace tessera {

// A token sequence in one heap block: n + 1 offsets, then the token bytes, so that a
// template costs one allocation and one indirection whatever its length. Tokens are
// views into the block, valid until the sequence changes. The block ends with
// kReadSlack zero bytes beyond the byte capacity, so that kReadSlack bytes can be read
// from the start of any token: the selection compares short tokens a word pair at a
// time, masking off what lies beyond the token.
class TokenSeq {
 public:
  static constexpr size_t kReadSlack = 16;

  TokenSeq() = default;
  TokenSeq(const TokenSeq& other);
  TokenSeq(TokenSeq&& other) noexcept
      : buf_(std::exchange(other.buf_, nullptr)),
        n_(std::exchange(other.n_, 0)),
        bytes_(std::exchange(other.bytes_, 0)),
        cap_n_(std::exchange(other.cap_n_, 0)),
        cap_bytes_(std::exchange(other.cap_bytes_, 0)) {}
  TokenSeq& operator=(const TokenSeq& other) {
    if (this != &other) *this = TokenSeq(other);
    return *this;
  }
  TokenSeq& operator=(TokenSeq&& other) noexcept {
    if (this != &other) {
      delete[] buf_;
      buf_ = std::exchange(other.buf_, nullptr);
      n_ = std::exchange(other.n_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
      cap_n_ = std::exchange(other.cap_n_, 0);
      cap_bytes_ = std::exchange(other.cap_bytes_, 0);
    }
    return *this;
  }
  ~TokenSeq() { delete[] buf_; }

  template <class Tokens>  // any range of std::string_view-convertible tokens
  static TokenSeq of(const Tokens& tokens) {
    TokenSeq s;
    for (const auto& t : tokens) s.push(t);
    return s;
  }
  // From anything with size() and token(i), in one allocation.
  template <class Toks>
  static TokenSeq from(const Toks& tokens) {
    size_t bytes = 0;
    for (size_t i = 0; i < tokens.size(); ++i) bytes += tokens.token(i).size();
    TokenSeq s;
    s.reserve(tokens.size(), bytes);
    for (size_t i = 0; i < tokens.size(); ++i) s.push(tokens.token(i));
    return s;
  }

  // Appends a token; amortised constant time.
  void push(std::string_view t) {
    if (n_ + 1 > cap_n_ || bytes_ + t.size() > cap_bytes_)
      reserve(std::max<size_t>(n_ + 1, 2 * size_t{cap_n_}), std::max<size_t>(bytes_ + t.size(), 2 * size_t{cap_bytes_}));
    // An empty token may have no bytes at all (a null view): memcpy must not see it.
    if (!t.empty()) std::memcpy(data() + bytes_, t.data(), t.size());
    bytes_ += static_cast<uint32_t>(t.size());
    offs()[++n_] = bytes_;
  }
  size_t size() const { return n_; }
  std::string_view operator[](size_t i) const {
    const uint32_t* o = offs();
    return std::string_view(data() + o[i], o[i + 1] - o[i]);
  }
  std::string_view token(size_t i) const { return (*this)[i]; }
  // The raw layout: size() + 1 offsets, token i being bytes()[offsets()[i],
  // offsets()[i + 1]); kReadSlack bytes are readable from any token's start. Null
  // for an empty sequence that never held a token.
  const uint32_t* offsets() const { return offs(); }
  const char* bytes() const { return buf_ ? data() : nullptr; }
  bool is_wildcard(size_t i) const { return (*this)[i] == kWildcard; }
  // The tokens joined by single spaces (raw bytes, not decoded).
  std::string joined() const;
  // Total bytes of the tokens.
  size_t byte_size() const { return bytes_; }
  // Room for `tokens` tokens and `bytes` bytes, keeping the contents.
  void reserve(size_t tokens, size_t bytes);

 private:
  uint32_t* offs() const { return reinterpret_cast<uint32_t*>(buf_); }
  char* data() const { return buf_ + (size_t{cap_n_} + 1) * sizeof(uint32_t); }

  char* buf_ = nullptr;  // (cap_n_ + 1) offsets, then cap_bytes_ bytes, then kReadSlack zeros
  uint32_t n_ = 0;
  uint32_t bytes_ = 0;
  uint32_t cap_n_ = 0;
  uint32_t cap_bytes_ = 0;
};

inline bool operator==(const TokenSeq& a, const TokenSeq& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace tessera
