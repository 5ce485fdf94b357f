// Compile and the two masking paths. See masker.hpp for the layering and the gate.
#include "core/masker.hpp"

#include <algorithm>
#include <optional>

#include "core/default_masks.hpp"
#include "core/readable_masks.hpp"
#include "core/literal_search.hpp"
#include "core/regex/literals.hpp"
#include "core/regex/multi.hpp"
#include "core/regex/regex.hpp"
#include "core/regex/syntax.hpp"

namespace tessera {
namespace {

constexpr size_t kMaxGateLiterals = 64;
constexpr size_t kMaxGateBytes = LiteralSearcher::kMaxBytes;
constexpr size_t kCutLengths[] = {16, 8, 6, 5, 4, 3, 2};

bool luhn(std::string_view m) {
  int digits = 0, sum = 0;
  for (size_t i = m.size(); i-- > 0;) {
    char c = m[i];
    if (c == ' ' || c == '-') continue;
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    if (digits % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    ++digits;
  }
  return digits >= 13 && digits <= 19 && sum % 10 == 0;
}

bool iban(std::string_view m) {
  std::string s;
  for (char c : m)
    if (c != ' ') s += c;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (s.size() < 15 || s.size() > 34) return false;
  if (!letter(s[0]) || !letter(s[1]) || !digit(s[2]) || !digit(s[3])) return false;
  std::rotate(s.begin(), s.begin() + 4, s.end());
  unsigned rem = 0;
  for (char c : s) {
    if (digit(c)) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else if (letter(c)) {
      unsigned v = static_cast<unsigned>((c | 0x20) - 'a' + 10);
      rem = (rem * 100 + v) % 97;
    } else {
      return false;
    }
  }
  return rem == 1;
}

bool passes(MaskCheck check, std::string_view m) { return check == MaskCheck::Luhn ? luhn(m) : iban(m); }

// The most bytes a match of the tree can span, or SIZE_MAX when unbounded. A
// Unicode character takes up to 4 bytes, and case folding may change a literal's
// bytes (K and the Kelvin sign), so Unicode literals count 4 bytes per byte.
size_t max_match_length(const regex::Node& n) {
  using regex::NodeKind;
  constexpr size_t kUnbounded = SIZE_MAX;
  const auto add = [](size_t a, size_t b) { return a > kUnbounded - b ? kUnbounded : a + b; };
  switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::Assert:
      return 0;
    case NodeKind::Literal:
      return n.unicode && n.caseless ? 4 * n.bytes.size() : n.bytes.size();
    case NodeKind::Class:
      return n.cls.unicode ? 4 : 1;
    case NodeKind::Group:
      return max_match_length(*n.children[0]);
    case NodeKind::Repeat: {
      const size_t one = max_match_length(*n.children[0]);
      if (n.max == -1) return one == 0 ? 0 : kUnbounded;
      const size_t times = static_cast<size_t>(n.max);
      return one != 0 && times > kUnbounded / one ? kUnbounded : one * times;
    }
    case NodeKind::Concat: {
      size_t sum = 0;
      for (auto& c : n.children) sum = add(sum, max_match_length(*c));
      return sum;
    }
    case NodeKind::Alternate: {
      size_t most = 0;
      for (auto& c : n.children) most = std::max(most, max_match_length(*c));
      return most;
    }
  }
  return kUnbounded;
}

// The gate literals of one rule: its prefix literals cut to the first accepted
// length, else its longest required literal; empty when it has none.
std::vector<std::string> gate_literals(const regex::Node& root) {
  if (auto prefixes = regex::prefix_literals(root); prefixes && !prefixes->empty()) {
    for (size_t cut : kCutLengths) {
      std::vector<std::string> lits;
      for (auto& l : *prefixes) lits.push_back(l.substr(0, cut));
      std::sort(lits.begin(), lits.end());
      lits.erase(std::unique(lits.begin(), lits.end()), lits.end());
      if (lits.size() <= kMaxGateLiterals &&
          std::all_of(lits.begin(), lits.end(), [](auto& l) { return regex::selective(l); }))
        return lits;
    }
  }
  std::string required = regex::required_literal(root);
  if (required.empty()) return {};
  return {required};
}

}  // namespace

// Checked rules (luhn, iban). A check passes only on a short match (13 to 19 digits,
// 15 to 34 characters), so the candidates of checked rules are looked for in a window
// of kCheckWindow bytes from the search position, and a candidate that is cut by
// the window's end is longer than any match that could pass: it is rejected without
// reading further. After a rejected candidate the search goes on one byte after its
// start, as the restart rule says, but each attempt costs at most the window, so
// masking stays linear in the text. Passing matches longer than kCheckedSpan bytes
// (a card number with more than a hundred separators) are not replaced.
constexpr size_t kCheckedSpan = 128;
constexpr size_t kCheckWindow = 2 * kCheckedSpan;

// Searching a long text for rules whose matches span at most L bytes, when the
// caller can cancel: the text is searched in windows of at least kMaskWindow (and
// 4 L) bytes, the check ticked between windows. A window [from, end) is searched as
// the prefix text[0, end + L + 1): every match starting before `end` lies inside
// it, with the byte after it for `\b` and `$`, so the leftmost-first match found
// there is the one the whole text gives; a match found at or after `end` may be cut
// and is looked for again with the next window.
constexpr size_t kMaskWindow = 8192;

bool windowed_find(const regex::MultiRegex& re, size_t max_len, std::string_view text, size_t from,
                   regex::MultiRegex::Match* m, CancelCheck* cancel) {
  if (!cancel || !cancel->active() || max_len >= text.size()) return re.find(text, from, m);
  const size_t window = std::max(kMaskWindow, 4 * max_len);
  for (;;) {
    if (text.size() - from <= window + max_len + 1) return re.find(text, from, m);
    const size_t end = from + window;
    if (re.find(text.substr(0, end + max_len + 1), from, m) && m->start < end) return true;
    if (cancel->stop()) return false;
    from = end;
  }
}

// Where the search of one text has got to, so that consecutive finds over the same
// text (each from the end of the previous match) never search the same bytes twice.
struct FindCursor {
  bool plain_valid = false;  // `plain` is the first unchecked match at or after plain_from
  bool plain_found = false;
  size_t plain_from = 0;
  regex::MultiRegex::Match plain{};
  size_t checked_from = 0;  // no passing checked candidate starts before this
};

struct Masker::FirstLayer {
  regex::MultiRegex re;
  std::vector<std::optional<MaskCheck>> checks;  // per pattern
  std::optional<LiteralSearcher> gate;  // none: ungated
  // With checked rules: the unchecked and the checked rules as two expressions, and
  // each one's pattern positions in `re`.
  std::optional<regex::MultiRegex> plain, checked;
  std::vector<uint32_t> plain_index, checked_index;
  // The longest match of any rule of `re`, and of the unchecked rules (SIZE_MAX:
  // unbounded).
  size_t max_len = 0, plain_max_len = 0;

  // The next match at or after `from`; false when there is none, or when `cancel`
  // has stopped.
  bool find(std::string_view text, size_t from, regex::MultiRegex::Match* m, FindCursor& c,
            CancelCheck* cancel) const {
    if (gate && !gate->contains_any(text.substr(from))) return false;
    if (!checked) {
      // Zero-length matches are refused at compile; the test keeps the loop finite anyway.
      while (from <= text.size() && windowed_find(re, max_len, text, from, m, cancel)) {
        if (m->end > m->start) return true;
        from = m->start + 1;
      }
      return false;
    }
    if (!(c.plain_valid && c.plain_from <= from && (!c.plain_found || c.plain.start >= from))) {
      c.plain_valid = true;
      c.plain_from = from;
      c.plain_found = plain && windowed_find(*plain, plain_max_len, text, from, &c.plain, cancel);
      if (cancel && cancel->stopped()) return false;
      if (c.plain_found) c.plain.index = plain_index[c.plain.index];
    }
    const size_t plain_start = c.plain_found ? c.plain.start : SIZE_MAX;
    // Checked candidates that start no later than the unchecked match.
    size_t p = std::max(from, c.checked_from);
    while (p <= text.size() && p <= plain_start) {
      if (cancel && cancel->stop()) return false;
      const size_t limit = std::min(text.size(), p + kCheckWindow);
      regex::MultiRegex::Match k;
      if (!checked->find(text.substr(0, limit), p, &k)) {
        if (limit == text.size()) {
          p = SIZE_MAX;
          break;
        }
        p = limit - kCheckedSpan;  // a passing match starting before this lies in the window
        continue;
      }
      if (k.start > plain_start) break;
      const bool cut = k.end == limit && limit < text.size();
      if (cut && k.start > p) {
        p = k.start;  // look again with the window from its start
        continue;
      }
      const uint32_t index = checked_index[k.index];
      if (!cut && k.end > k.start && passes(*checks[index], text.substr(k.start, k.end - k.start))) {
        if (k.start < plain_start || index < c.plain.index) {
          c.checked_from = k.end;
          *m = {k.start, k.end, index};
          return true;
        }
        // At the same start the unchecked rule comes first.
      }
      p = k.start + 1;
    }
    c.checked_from = p;
    if (!c.plain_found) return false;
    *m = c.plain;
    return true;
  }
};

Masker::Masker() = default;
Masker::Masker(Masker&&) noexcept = default;
Masker& Masker::operator=(Masker&&) noexcept = default;
Masker::~Masker() = default;

Result<Masker> Masker::compile(std::span<const MaskRule> rules) {
  if (rules.size() > kMaxMaskRules)
    return EngineError::config("at most " + std::to_string(kMaxMaskRules) + " mask rules are allowed");
  std::vector<regex::Syntax> trees;
  for (const MaskRule& rule : rules) {
    if (rule.pattern.size() > kMaxPatternBytes)
      return EngineError::mask_rule(rule.name, "the pattern is longer than " + std::to_string(kMaxPatternBytes) + " bytes");
    auto re = regex::Regex::compile(rule.pattern, !rule.ascii);
    if (!re) return EngineError::mask_rule(rule.name, re.error().text());
    auto tree = regex::parse(rule.pattern, !rule.ascii);
    if (!tree) return EngineError::mask_rule(rule.name, tree.error().text());
    // The empty-text search misses empty matches that need context, such as \b or
    // (?m:^); they would make masking insert tokens between bytes.
    if (re->search("", 0) || regex::nullable(*tree->root))
      return EngineError::mask_rule(rule.name, "pattern matches the empty string");
    trees.push_back(std::move(*tree));
  }

  Masker m;
  for (const MaskRule& rule : rules) {
    m.names_.push_back(rule.name);
    m.tokens_.push_back(rule.token);
  }

  auto ends_with = [&](const std::vector<MaskRule>& built_in) {
    return rules.size() >= built_in.size() && std::equal(built_in.begin(), built_in.end(), rules.end() - built_in.size());
  };
  if (ends_with(readable_rules()))
    m.suffix_ = Suffix::kReadable;
  else if (ends_with(default_rules()))
    m.suffix_ = Suffix::kDefault;
  const size_t first_count = rules.size() - m.suffix_count();
  for (size_t i = 0; i < first_count && m.suffix_ != Suffix::kNone; ++i) {
    const bool changed = m.suffix_ == Suffix::kReadable ? ReadableRuleScanner::matches_anywhere(rules[i].token)
                                                        : DefaultRuleScanner::matches_anywhere(rules[i].token);
    if (changed) return EngineError::mask_rule(rules[i].name, "the token would be changed by the default rules");
  }

  if (first_count > 0) {
    std::vector<regex::PatternSpec> patterns;
    for (size_t i = 0; i < first_count; ++i) patterns.push_back({rules[i].pattern, !rules[i].ascii});
    auto re = regex::MultiRegex::compile(patterns);
    if (!re) return EngineError::config("cannot combine the mask rules: " + re.error().text());
    auto layer = std::make_unique<FirstLayer>(FirstLayer{std::move(*re), {}, std::nullopt, {}, {}, {}, {}});
    for (size_t i = 0; i < first_count; ++i) {
      layer->checks.push_back(rules[i].check);
      const size_t len = max_match_length(*trees[i].root);
      layer->max_len = std::max(layer->max_len, len);
      if (!rules[i].check) layer->plain_max_len = std::max(layer->plain_max_len, len);
    }
    if (std::any_of(rules.begin(), rules.begin() + first_count, [](const MaskRule& r) { return r.check; })) {
      std::vector<regex::PatternSpec> plain, checked;
      for (size_t i = 0; i < first_count; ++i) {
        (rules[i].check ? checked : plain).push_back(patterns[i]);
        (rules[i].check ? layer->checked_index : layer->plain_index).push_back(static_cast<uint32_t>(i));
      }
      for (auto [group, out] : {std::pair{&plain, &layer->plain}, std::pair{&checked, &layer->checked}}) {
        if (group->empty()) continue;
        auto split = regex::MultiRegex::compile(*group);
        if (!split) return EngineError::config("cannot combine the mask rules: " + split.error().text());
        out->emplace(std::move(*split));
      }
    }

    std::vector<std::string> pool;
    bool all = true;
    for (size_t i = 0; i < first_count && all; ++i) {
      auto lits = gate_literals(*trees[i].root);
      all = !lits.empty();
      pool.insert(pool.end(), lits.begin(), lits.end());
    }
    std::sort(pool.begin(), pool.end());
    pool.erase(std::unique(pool.begin(), pool.end()), pool.end());
    if (all && pool.size() <= kMaxGateLiterals) {
      std::vector<uint8_t> bytes;
      std::vector<std::string> longer;
      for (auto& l : pool) {
        if (l.size() == 1)
          bytes.push_back(static_cast<uint8_t>(l[0]));
        else
          longer.push_back(l);
      }
      // More than three single bytes, or a searcher that cannot be built, leave
      // the layer ungated.
      if (bytes.size() <= kMaxGateBytes) layer->gate = LiteralSearcher::build(std::move(bytes), std::move(longer));
    }
    m.first_ = std::move(layer);
  }
  return m;
}

bool Masker::first_layer_is_gated() const { return first_ && first_->gate.has_value(); }

size_t Masker::suffix_count() const {
  switch (suffix_) {
    case Suffix::kDefault: return kDefaultRuleCount;
    case Suffix::kReadable: return kReadableRuleCount;
    case Suffix::kNone: break;
  }
  return 0;
}

void Masker::mask(std::string_view text, std::string& out, CancelCheck* cancel) const {
  out.clear();
  auto second = [&](std::string_view segment) {
    switch (suffix_) {
      case Suffix::kDefault: DefaultRuleScanner::mask(segment, out); break;
      case Suffix::kReadable: ReadableRuleScanner::mask(segment, out); break;
      case Suffix::kNone: out.append(segment);
    }
  };
  size_t pos = 0;
  if (first_) {
    regex::MultiRegex::Match m;
    FindCursor cursor;
    while (pos < text.size() && first_->find(text, pos, &m, cursor, cancel)) {
      second(text.substr(pos, m.start - pos));
      out += tokens_[m.index];
      pos = m.end;
    }
    if (cancel && cancel->stopped()) return;
  }
  second(text.substr(pos));
}

namespace {

// Points out.tokens.text at the first `size` bytes of out.buffer, after growing the
// buffer (never shrinking it) to the bytes MaskedTokens promises readable. The
// scanners' padded paths have already left the tokenizer's padding; the buffer only
// grows here for the first short texts.
[[gnu::noinline]] void grow(std::string& buffer, size_t size) {
  buffer.resize(std::max({buffer.size(), size + Tokenizer::kPadding, MaskedTokens::kReadable}));
}

inline void settle(MaskedTokens& out, size_t size) {
  if (out.buffer.size() < size + Tokenizer::kPadding || out.buffer.size() < MaskedTokens::kReadable) [[unlikely]]
    grow(out.buffer, size);
  out.tokens.text = std::string_view(out.buffer.data(), size);
  out.readable = out.buffer.size();
}

}  // namespace

void Masker::mask_uncut(std::string_view text, MaskedTokens& out, CancelCheck* cancel) const {
  if (!first_ && suffix_ == Suffix::kDefault) {
    settle(out, DefaultRuleScanner::mask_padded(text, out.buffer));
    return;
  }
  if (!first_ && suffix_ == Suffix::kReadable) {
    settle(out, ReadableRuleScanner::mask_padded(text, out.buffer, Tokenizer::kPadding));
    return;
  }
  mask(text, out.buffer, cancel);
  settle(out, out.buffer.size());
}

void Masker::mask_tokens(std::string_view text, const Tokenizer& tokenizer, MaskedTokens& out,
                         CancelCheck* cancel) const {
  mask_uncut(text, out, cancel);
  tokenizer.cut(out.tokens.text, out.readable, out.tokens);
}

void Masker::mask_tokens_with_spans(std::string_view text, const Tokenizer& tokenizer, MaskedTokens& out,
                                    std::vector<MaskSpan>& spans, CancelCheck* cancel) const {
  // The built-in rules alone are the whole list: their rule indexes are the masker's.
  if (!first_ && suffix_ == Suffix::kDefault) {
    settle(out, DefaultRuleScanner::mask_padded(text, out.buffer, spans));
  } else if (!first_ && suffix_ == Suffix::kReadable) {
    settle(out, ReadableRuleScanner::mask_padded(text, out.buffer, Tokenizer::kPadding, spans));
  } else {
    mask_with_spans(text, out.buffer, spans, cancel);
    settle(out, out.buffer.size());
  }
  tokenizer.cut(out.tokens.text, out.readable, out.tokens);
}

void Masker::mask_with_spans(std::string_view text, std::string& out, std::vector<MaskSpan>& spans,
                             CancelCheck* cancel) const {
  out.clear();
  spans.clear();
  const uint32_t defaults_base = static_cast<uint32_t>(rule_count() - suffix_count());
  auto replace = [&](size_t in_start, size_t in_end, uint32_t rule) {
    size_t s = out.size();
    out += tokens_[rule];
    spans.push_back({s, out.size(), rule, in_start, in_end});
  };
  auto second = [&](size_t begin, size_t end) {
    // The gap alone is the text: its ends are edges for \b, as in plain masking. The
    // scanner appends the masked gap and the spans of its replacements.
    switch (suffix_) {
      case Suffix::kDefault:
        DefaultRuleScanner::mask(text.substr(begin, end - begin), out, spans, defaults_base, begin);
        break;
      case Suffix::kReadable:
        ReadableRuleScanner::mask(text.substr(begin, end - begin), out, spans, defaults_base, begin);
        break;
      case Suffix::kNone: out.append(text.substr(begin, end - begin));
    }
  };
  size_t pos = 0;
  if (first_) {
    regex::MultiRegex::Match m;
    FindCursor cursor;
    while (pos < text.size() && first_->find(text, pos, &m, cursor, cancel)) {
      second(pos, m.start);
      replace(m.start, m.end, m.index);
      pos = m.end;
    }
    if (cancel && cancel->stopped()) return;
  }
  second(pos, text.size());
}

}  // namespace tessera
