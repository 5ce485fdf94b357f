// Prefix literals are computed bottom-up as sets of (bytes, exact) pairs: an exact
// literal is a whole match of its node, so a concatenation may extend it with the
// next node's literals; an inexact one is only a prefix and stays as it is. Past a
// limit a set is made inexact (it stays a correct set of prefixes) or, when it
// would have to grow beyond the limits, unbounded.
#include "core/regex/literals.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace tessera::regex {
namespace {

struct Lit {
  std::string bytes;
  bool exact;
};
using Seq = std::optional<std::vector<Lit>>;  // nullopt: unbounded

void make_inexact(std::vector<Lit>& s) {
  for (auto& l : s) l.exact = false;
}

bool any_exact(const std::vector<Lit>& s) {
  return std::any_of(s.begin(), s.end(), [](const Lit& l) { return l.exact; });
}

void dedupe(std::vector<Lit>& s) {
  std::sort(s.begin(), s.end(), [](const Lit& a, const Lit& b) {
    return a.bytes != b.bytes ? a.bytes < b.bytes : a.exact < b.exact;
  });
  // An inexact literal covers an exact one with the same bytes.
  std::vector<Lit> out;
  for (auto& l : s) {
    if (!out.empty() && out.back().bytes == l.bytes) {
      out.back().exact = out.back().exact && l.exact;
      continue;
    }
    out.push_back(std::move(l));
  }
  s = std::move(out);
}

// Every a of `acc` that is exact is extended by every literal of `next`.
void cross(std::vector<Lit>& acc, const Seq& next) {
  if (!next) {
    make_inexact(acc);
    return;
  }
  size_t exact = 0;
  for (auto& l : acc) exact += l.exact;
  if (acc.size() - exact + exact * next->size() > kLimitTotal) {
    make_inexact(acc);
    return;
  }
  std::vector<Lit> out;
  for (auto& a : acc) {
    if (!a.exact) {
      out.push_back(a);
      continue;
    }
    for (auto& b : *next) {
      Lit l{a.bytes + b.bytes, b.exact};
      if (l.bytes.size() > kLimitLiteralLen) {
        l.bytes.resize(kLimitLiteralLen);
        l.exact = false;
      }
      out.push_back(std::move(l));
    }
  }
  dedupe(out);
  acc = std::move(out);
}


Seq class_seq(const ClassData& c) {
  // Unicode classes that RE2 resolves (negation, properties, case folding) are
  // treated as large.
  if (c.unicode && (c.negated || c.caseless || c.not_word || !c.props.empty())) return std::nullopt;
  size_t count = 0;
  for (auto& [lo, hi] : c.ranges) {
    count += hi - lo + 1;
    if (count > kLimitClass) return std::nullopt;
  }
  std::vector<Lit> s;
  for (auto& [lo, hi] : c.ranges)
    for (uint32_t x = lo; x <= hi; ++x) {
      Lit l{{}, true};
      if (c.unicode)
        append_utf8(l.bytes, x);
      else
        l.bytes += static_cast<char>(x);
      s.push_back(std::move(l));
    }
  if (s.empty()) return std::vector<Lit>{};  // matches nothing
  return s;
}

Seq seq_of(const Node& n) {
  switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::Assert:
      return std::vector<Lit>{{"", true}};
    case NodeKind::Literal: {
      if (!n.caseless) {
        Lit l{n.bytes, true};
        if (l.bytes.size() > kLimitLiteralLen) {
          l.bytes.resize(kLimitLiteralLen);
          l.exact = false;
        }
        return std::vector<Lit>{l};
      }
      // A caseless single character: ASCII letters have two forms, except k and s,
      // which also fold to non-ASCII characters (Kelvin sign, long s).
      if (n.bytes.size() != 1) return std::nullopt;
      char c = static_cast<char>(n.bytes[0] | 0x20);
      if (c < 'a' || c > 'z' || c == 'k' || c == 's') return std::nullopt;
      return std::vector<Lit>{{std::string(1, static_cast<char>(c - 32)), true}, {std::string(1, c), true}};
    }
    case NodeKind::Class:
      return class_seq(n.cls);
    case NodeKind::Group:
      return seq_of(*n.children[0]);
    case NodeKind::Concat: {
      std::vector<Lit> acc{{"", true}};
      for (auto& c : n.children) {
        if (!any_exact(acc)) break;
        cross(acc, seq_of(*c));
      }
      return acc;
    }
    case NodeKind::Alternate: {
      std::vector<Lit> all;
      for (auto& c : n.children) {
        Seq s = seq_of(*c);
        if (!s) return std::nullopt;
        all.insert(all.end(), s->begin(), s->end());
        if (all.size() > kLimitTotal) return std::nullopt;
      }
      dedupe(all);
      return all;
    }
    case NodeKind::Repeat: {
      Seq sub = seq_of(*n.children[0]);
      if (n.min == 0) {
        if (!sub) return std::nullopt;
        std::vector<Lit> s = *sub;
        if (n.max != 1) make_inexact(s);
        s.push_back({"", true});
        dedupe(s);
        return s;
      }
      if (!sub) return std::nullopt;
      std::vector<Lit> acc = *sub;
      size_t times = std::min<size_t>(n.min, kLimitRepeat);
      for (size_t i = 1; i < times && any_exact(acc); ++i) cross(acc, sub);
      if (n.max != static_cast<int64_t>(n.min) || n.min > kLimitRepeat) make_inexact(acc);
      return acc;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> prefix_literals(const Node& root) {
  Seq s = seq_of(root);
  // An empty literal says nothing about where a match starts.
  if (!s || std::any_of(s->begin(), s->end(), [](const Lit& l) { return l.bytes.empty(); })) return std::nullopt;
  std::vector<std::string> out;
  for (auto& l : *s) out.push_back(l.bytes);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string required_literal(const Node& n) {
  switch (n.kind) {
    case NodeKind::Literal:
      return !n.caseless && selective(n.bytes) ? n.bytes : std::string();
    case NodeKind::Group:
      return required_literal(*n.children[0]);
    case NodeKind::Repeat:
      return n.min >= 1 ? required_literal(*n.children[0]) : std::string();
    case NodeKind::Concat: {
      std::string best;
      for (auto& c : n.children) {
        std::string r = required_literal(*c);
        if (r.size() > best.size()) best = std::move(r);
      }
      return best;
    }
    default:
      return {};
  }
}

bool selective(std::string_view lit) {
  auto alnum = [](unsigned char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  };
  if (lit.size() >= 3) return true;
  if (lit.size() == 2) return !(alnum(lit[0]) && alnum(lit[1]));
  if (lit.size() == 1) return std::string_view("#$%&+^~@").find(lit[0]) != std::string_view::npos;
  return false;
}

}  // namespace tessera::regex
