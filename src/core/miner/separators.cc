#include "core/miner/separators.hpp"

#include <cassert>

#include "core/short_equal.hpp"

namespace tessera {
namespace {

// Gap i of a record: the bytes between token i - 1 and token i (the text's ends for
// the first and the last gap).
std::string_view record_gap(const TokenizedText& t, size_t i) {
  const size_t n = t.spans.size();
  const size_t from = i == 0 ? 0 : t.spans[i - 1].end;
  const size_t to = i == n ? t.text.size() : t.spans[i].start;
  return t.text.substr(from, to - from);
}

// `gaps` with every gap where `differs(i)` holds emptied; rebuilt only when one is.
template <class Differs>
void empty_where(TokenSeq& gaps, Differs differs) {
  const size_t n = gaps.size();
  size_t first = 0;
  while (first < n && (gaps[first].empty() || !differs(first))) ++first;
  if (first == n) return;  // the common case: every gap as before
  TokenSeq out;
  out.reserve(n, gaps.byte_size());
  for (size_t i = 0; i < n; ++i) out.push(i >= first && !gaps[i].empty() && differs(i) ? std::string_view() : gaps[i]);
  gaps = std::move(out);
}

}  // namespace

TokenSeq gaps_of(const TokenizedText& tokens) {
  const size_t n = tokens.spans.size();
  size_t bytes = tokens.text.size();
  for (const Span& s : tokens.spans) bytes -= s.size();
  TokenSeq gaps;
  gaps.reserve(n + 1, bytes);
  for (size_t i = 0; i <= n; ++i) gaps.push(record_gap(tokens, i));
  return gaps;
}

void fold_gaps(TokenSeq& gaps, const TokenizedText& tokens) {
  if (gaps.size() == 0) {
    gaps = gaps_of(tokens);
    return;
  }
  const size_t n = tokens.spans.size();
  assert(gaps.size() == n + 1);
  // Every record the memo does not answer comes here, and nearly all of them have the
  // template's gaps (most of one byte): one pass over the offsets and spans, comparing
  // the gaps still held without building views, before the rebuild that empties some.
  const uint32_t* at = gaps.offsets();
  const char* held = gaps.bytes();
  const char* text = tokens.text.data();
  const Span* spans = tokens.spans.data();
  // Whether the record's gap [from, to) differs from held gap i (an emptied gap never does).
  auto differs = [&](size_t i, uint32_t from, uint32_t to) {
    const uint32_t size = at[i + 1] - at[i];
    if (size == 0) return false;
    if (size != to - from) return true;
    return size == 1 ? held[at[i]] != text[from] : !short_equal(held + at[i], text + from, size);
  };
  size_t i = 0;  // the first gap that may differ
  if (n != 0 && !differs(0, 0, spans[0].start)) {
    // Inner gaps: the common one-byte gap, held as one byte, takes one byte compare.
    for (i = 1; i < n; ++i) {
      const uint32_t from = spans[i - 1].end, to = spans[i].start;
      if (at[i + 1] - at[i] == 1 && to - from == 1) {
        if (held[at[i]] != text[from]) break;
      } else if (differs(i, from, to)) {
        break;
      }
    }
  }
  if (i == n && !differs(n, n == 0 ? 0 : spans[n - 1].end, static_cast<uint32_t>(tokens.text.size()))) return;
  empty_where(gaps, [&](size_t k) { return k >= i && gaps[k] != record_gap(tokens, k); });
}

void fold_gaps(TokenSeq& gaps, const TokenSeq& other) {
  if (other.size() == 0) return;
  if (gaps.size() == 0) {
    gaps = other;
    return;
  }
  assert(gaps.size() == other.size());
  empty_where(gaps, [&](size_t i) { return gaps[i] != other[i]; });
}

std::string display_text(const TokenSeq& tokens, const TokenSeq& gaps) {
  const size_t n = tokens.size();
  if (gaps.size() != n + 1) return tokens.joined();
  if (n == 0) return {};  // a record of delimiters only shows as the empty template
  std::string out;
  out.reserve(tokens.byte_size() + gaps.byte_size() + n);
  out.append(gaps[0]);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) {
      if (gaps[i].empty()) out.push_back(' ');
      else out.append(gaps[i]);
    }
    out.append(tokens[i]);
  }
  out.append(gaps[n]);
  return out;
}

}  // namespace tessera
