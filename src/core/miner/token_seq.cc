/*
 * Out-of-line parts of TokenSeq: copying, growing its single block, and joining its tokens by
 * spaces.
 */
#include "core/miner/token_seq.hpp"

namespace tessera {

// An empty source leaves the copy with no block; otherwise the copy gets a block sized to the
// source's contents, not its capacity.
TokenSeq::TokenSeq(const TokenSeq& other) {
  if (other.n_ == 0) return;
  reserve(other.n_, other.bytes_);
  std::memcpy(offs(), other.offs(), (size_t{other.n_} + 1) * sizeof(uint32_t));
  std::memcpy(data(), other.data(), other.bytes_);
  n_ = other.n_;
  bytes_ = other.bytes_;
}

// Returns early when the block already fits. Neither capacity ever shrinks. The byte area starts
// after cap_n + 1 offsets, so the bytes move to a new place in the new block.
void TokenSeq::reserve(size_t tokens, size_t bytes) {
  if (buf_ && tokens <= cap_n_ && bytes <= cap_bytes_) return;
  const uint32_t cap_n = static_cast<uint32_t>(std::max<size_t>(tokens, cap_n_));
  const uint32_t cap_bytes = static_cast<uint32_t>(std::max<size_t>(bytes, cap_bytes_));
  const size_t head = (size_t{cap_n} + 1) * sizeof(uint32_t);
  // Zeroed, so that what a read beyond the last token meets is defined.
  char* buf = new char[head + cap_bytes + kReadSlack]();
  uint32_t* offs = reinterpret_cast<uint32_t*>(buf);
  offs[0] = 0;
  if (buf_) {
    std::memcpy(offs, this->offs(), (size_t{n_} + 1) * sizeof(uint32_t));
    std::memcpy(buf + head, data(), bytes_);
    delete[] buf_;
  }
  buf_ = buf;
  cap_n_ = cap_n;
  cap_bytes_ = cap_bytes;
}

std::string TokenSeq::joined() const {
  std::string out;
  // The token bytes plus one per token, one more than the spaces need.
  out.reserve(bytes_ + size());
  for (size_t i = 0; i < size(); ++i) {
    if (i) out.push_back(' ');
    out.append((*this)[i]);
  }
  return out;
}

}  // namespace tessera
