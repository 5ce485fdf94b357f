/*
 * Builds character classes as sorted, merged lists of code-point ranges. ClassBuilder gathers
 * ranges through add() and perl(), plus, in Unicode mode, property names and a not_word flag.
 * finish() then settles the result: in byte mode it folds case and applies negation over 0..0xFF
 * itself, while in Unicode mode it only records both flags. posix_class() supplies the named ASCII
 * sets.
 */
#include "core/regex/class_set.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace tessera::regex {
namespace {

// Sorts, then merges ranges that overlap or touch, so {5,9},{1,4} becomes {1,9} because 5 <= 4 +
// 1.
void normalize(Ranges& r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (auto& x : r) {
    if (!out.empty() && x.first <= out.back().second + 1)
      out.back().second = std::max(out.back().second, x.second);
    else
      out.push_back(x);
  }
  r = std::move(out);
}

// Returns the gaps between the normalized ranges up to `top`; for example {'0','9'} with top 0xFF
// gives {0,0x2F} and {0x3A,0xFF}.
Ranges complement(Ranges r, uint32_t top) {
  normalize(r);
  Ranges out;
  uint32_t next = 0;
  for (auto& x : r) {
    if (x.first > next) out.emplace_back(next, x.first - 1);
    next = x.second + 1;
  }
  if (next <= top) out.emplace_back(next, top);
  return out;
}

const Ranges kDigit = {{'0', '9'}};
const Ranges kWord = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
const Ranges kAsciiSpace = {{'\t', '\r'}, {' ', ' '}};

// Unicode White_Space, from the shared table.
const Ranges& unicode_space() {
  static const Ranges ranges = [] {
    Ranges r;
    for (const auto& [lo, hi] : kWhiteSpace) r.emplace_back(lo, hi);
    return r;
  }();
  return ranges;
}

}  // namespace

bool posix_class(std::string_view name, Ranges* out) {
  static const struct {
    const char* name;
    Ranges ranges;
  } kTable[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", kDigit},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", kAsciiSpace},
      {"upper", {{'A', 'Z'}}},
      {"word", kWord},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (auto& e : kTable)
    if (name == e.name) {
      *out = e.ranges;
      return true;
    }
  return false;
}

void ClassBuilder::add(const Ranges& r, bool negate) {
  if (!negate) {
    data_.ranges.insert(data_.ranges.end(), r.begin(), r.end());
  } else {
    // A negated set is complemented over the whole code space in Unicode mode, or over bytes
    // otherwise.
    Ranges c = complement(r, unicode_ ? kMaxCodePoint : 0xFF);
    data_.ranges.insert(data_.ranges.end(), c.begin(), c.end());
  }
}

void ClassBuilder::perl(char letter) {
  // An uppercase letter such as 'D' means the negated class, and adding 32 maps it to 'd'.
  bool neg = letter >= 'A' && letter <= 'Z';
  char l = static_cast<char>(neg ? letter + 32 : letter);
  if (!unicode_) {
    add(l == 'd' ? kDigit : l == 'w' ? kWord : kAsciiSpace, neg);
  } else if (l == 's') {
    add(unicode_space(), neg);
  } else if (l == 'd') {
    data_.props.emplace_back("Nd", neg);
  } else if (!neg) {
    for (const char* p : {"L", "M", "Nd", "Pc"}) data_.props.emplace_back(p, false);
  } else {
    data_.not_word = true;
  }
}

ClassData ClassBuilder::finish(bool negated, bool caseless) && {
  normalize(data_.ranges);
  if (unicode_) {
    data_.negated = negated;
    data_.caseless = caseless;
    return std::move(data_);
  }
  if (caseless) {
    Ranges extra;
    for (auto& [lo, hi] : data_.ranges)
      for (uint32_t c = std::max<uint32_t>(lo, 'A'); c <= std::min<uint32_t>(hi, 'z'); ++c) {
        if (c >= 'A' && c <= 'Z') extra.emplace_back(c + 32, c + 32);
        if (c >= 'a' && c <= 'z') extra.emplace_back(c - 32, c - 32);
      }
    data_.ranges.insert(data_.ranges.end(), extra.begin(), extra.end());
    normalize(data_.ranges);
  }
  // Complementing after folding makes a caseless [^a] exclude both 'a' and 'A'.
  if (negated) data_.ranges = complement(data_.ranges, 0xFF);
  return std::move(data_);
}

}  // namespace tessera::regex
