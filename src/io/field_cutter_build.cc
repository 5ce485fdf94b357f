// Compiling the field cutter from the syntax tree.
//
// The program is the usual backtracking one (Split prefers its first target), with
// a Run instruction for a repeated character class. Compile-time facts, for each
// instruction: the bytes a match from there can begin with (a Split skips a target
// that cannot begin with the next byte; a Run whose continuation cannot begin with a
// member of its class is possessive), and for a greedy run of "any character"
// whether every path after it ends the match without reading (then it takes the
// rest of the line). The matcher that runs the program is in field_cutter.cc.
#include <algorithm>
#include <bit>

#include "core/regex/class_set.hpp"
#include "core/utf8.hpp"
#include "io/field_cutter.hpp"

namespace tessera {

using cutter::is_word;
using cutter::set_bit;
using regex::AssertKind;
using regex::ClassData;
using regex::Node;
using regex::NodeKind;
using Op = FieldCutter::Op;
using Inst = FieldCutter::Inst;
using Class = FieldCutter::Class;
constexpr auto ascii_member = FieldCutter::ascii_member;

namespace {

// The analyses recurse along the program: a bound keeps them shallow.
constexpr size_t kMaxProgram = 4000;

// ASCII members of the Unicode properties the cutter knows; false for others.
bool property_ascii(const std::string& name, std::array<bool, 128>& out) {
  for (int c = 0; c < 128; ++c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    if (name == "L") out[c] = upper || lower;
    else if (name == "Lu") out[c] = upper;
    else if (name == "Ll") out[c] = lower;
    else if (name == "M") out[c] = false;
    else if (name == "Nd" || name == "N") out[c] = digit;
    else if (name == "Pc") out[c] = c == '_';
    else return false;
  }
  return true;
}

}  // namespace

class CutterCompiler {
 public:
  CutterCompiler(FieldCutter& c, const std::vector<bool>* keep) : c_(c), keep_(keep) {}

  bool emit(const Node& n) {
    if (c_.prog_.size() > kMaxProgram) return false;
    switch (n.kind) {
      case NodeKind::Empty:
        return true;
      case NodeKind::Literal:
        return literal(n);
      case NodeKind::Class: {
        int k = add_class(n.cls);
        if (k < 0) return false;
        Inst i;
        i.op = Op::Char;
        i.cls = static_cast<uint32_t>(k);
        push(i);
        return true;
      }
      case NodeKind::Assert: {
        Inst i;
        i.op = Op::Assert;
        i.assert_kind = n.assert_kind;
        push(i);
        return true;
      }
      case NodeKind::Group:
        // A group nobody reads is matched without being captured: captures never
        // change which match leftmost-first chooses.
        if (n.capture == 0 || (keep_ && !(*keep_)[static_cast<size_t>(n.capture)])) return emit(*n.children[0]);
        save(2 * n.capture);
        if (!emit(*n.children[0])) return false;
        save(2 * n.capture + 1);
        return true;
      case NodeKind::Concat:
        for (size_t k = 0; k < n.children.size();) {
          // A caseless word ((?i:INFO) is a literal node a letter) reads as one
          // folded literal.
          size_t e = k;
          std::string word;
          while (e < n.children.size() && caseless_ascii(*n.children[e])) word += n.children[e++]->bytes;
          if (e - k >= 2) {
            folded(word);
            k = e;
            continue;
          }
          if (!emit(*n.children[k++])) return false;
        }
        return true;
      case NodeKind::Alternate: {
        std::vector<size_t> jumps;
        for (size_t k = 0; k + 1 < n.children.size(); ++k) {
          size_t split = push_split();
          c_.prog_[split].x = here();
          if (!emit(*n.children[k])) return false;
          jumps.push_back(push_jmp());
          c_.prog_[split].y = here();
        }
        if (!emit(*n.children.back())) return false;
        for (size_t j : jumps) c_.prog_[j].x = here();
        return true;
      }
      case NodeKind::Repeat:
        return repeat(n);
    }
    return false;
  }

  // Class index of a one-character node (a class, or a literal of one character),
  // or -1.
  int single_char(const Node& n) {
    const Node* m = &n;
    while (m->kind == NodeKind::Group && m->capture == 0) m = m->children[0].get();
    if (m->kind == NodeKind::Class) return add_class(m->cls);
    if (m->kind != NodeKind::Literal || m->bytes.empty()) return -1;
    const Utf8Char ch = decode_utf8(m->bytes, 0);
    if (!ch.valid || ch.len != m->bytes.size()) return -1;
    if (m->caseless) return ch.cp < 0x80 ? caseless_letter(static_cast<char>(ch.cp)) : -1;
    ClassData d;
    d.unicode = true;
    d.ranges.emplace_back(ch.cp, ch.cp);
    return add_class(d);
  }

 private:
  uint32_t here() const { return static_cast<uint32_t>(c_.prog_.size()); }
  void push(const Inst& i) { c_.prog_.push_back(i); }
  void save(int slot) {
    Inst i;
    i.op = Op::Save;
    i.x = static_cast<uint32_t>(slot);
    push(i);
  }
  size_t push_split() {
    Inst i;
    i.op = Op::Split;
    push(i);
    return c_.prog_.size() - 1;
  }
  size_t push_jmp() {
    Inst i;
    i.op = Op::Jmp;
    push(i);
    return c_.prog_.size() - 1;
  }

  static bool caseless_ascii(const Node& n) {
    return n.kind == NodeKind::Literal && n.caseless && !n.bytes.empty() &&
           std::all_of(n.bytes.begin(), n.bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  }

  // A literal compared with ASCII case folding: kept in lower case.
  void folded(const std::string& word) {
    Inst i;
    i.op = Op::Lit;
    i.fold = true;
    i.x = static_cast<uint32_t>(c_.literals_.size());
    i.y = static_cast<uint32_t>(word.size());
    for (char ch : word) c_.literals_ += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
    push(i);
  }

  int caseless_letter(char c) {
    Class k;
    const char lo = static_cast<char>(c | 0x20);
    if (lo >= 'a' && lo <= 'z') {
      k.ascii[static_cast<unsigned char>(lo) >> 6] |= uint64_t{1} << (lo & 63);
      const char up = static_cast<char>(lo - 32);
      k.ascii[static_cast<unsigned char>(up) >> 6] |= uint64_t{1} << (up & 63);
      // Case folding reaches beyond ASCII (K and the Kelvin sign, s and the long s):
      // RE2 decides other characters.
      k.wide = Class::Wide::Unsure;
    } else {
      k.ascii[static_cast<unsigned char>(c) >> 6] |= uint64_t{1} << (c & 63);
    }
    return finish_class(std::move(k));
  }

  bool literal(const Node& n) {
    for (unsigned char b : n.bytes)
      if (b >= 0x80 && (n.caseless || !n.unicode)) return false;
    if (n.caseless) {
      for (char ch : n.bytes) {
        Inst i;
        i.op = Op::Char;
        i.cls = static_cast<uint32_t>(caseless_letter(ch));
        push(i);
      }
      return true;
    }
    if (n.bytes.empty()) return true;
    Inst i;
    i.op = Op::Lit;
    i.x = static_cast<uint32_t>(c_.literals_.size());
    i.y = static_cast<uint32_t>(n.bytes.size());
    c_.literals_ += n.bytes;
    push(i);
    return true;
  }

  int add_class(const ClassData& d) {
    Class k;
    if (!d.unicode) {
      // Byte-wise (Unicode off inside the pattern): final ranges, ASCII only in a
      // UTF-8 program.
      for (auto& [lo, hi] : d.ranges) {
        if (hi >= 0x80) return -1;
        for (uint32_t c = lo; c <= hi; ++c) k.ascii[c >> 6] |= uint64_t{1} << (c & 63);
      }
      return finish_class(std::move(k));
    }
    std::array<bool, 128> in{};
    bool wide_ranges = false;
    for (auto& [lo, hi] : d.ranges) {
      for (uint32_t c = lo; c <= std::min<uint32_t>(hi, 127); ++c) in[c] = true;
      if (hi >= 0x80) wide_ranges = true;
    }
    for (auto& [name, neg] : d.props) {
      std::array<bool, 128> p{};
      if (!property_ascii(name, p)) return -1;
      for (int c = 0; c < 128; ++c)
        if (p[c] != neg) in[c] = true;
    }
    if (d.not_word)
      for (int c = 0; c < 128; ++c)
        if (!is_word(static_cast<unsigned char>(c))) in[c] = true;
    if (d.caseless) {
      if (wide_ranges || !d.props.empty() || d.not_word) return -1;
      for (int c = 'A'; c <= 'Z'; ++c)
        if (in[c] || in[c + 32]) in[c] = in[c + 32] = true;
    }
    for (int c = 0; c < 128; ++c)
      if (in[c] != d.negated) k.ascii[c >> 6] |= uint64_t{1} << (c & 63);
    if (!d.props.empty() || d.not_word || d.caseless) {
      k.wide = Class::Wide::Unsure;
    } else {
      k.negated = d.negated;
      for (auto& [lo, hi] : d.ranges)
        if (hi >= 0x80) k.ranges.emplace_back(std::max<uint32_t>(lo, 0x80), hi);
      k.wide = k.ranges.empty() && !k.negated ? Class::Wide::Never : Class::Wide::Ranges;
      // Every character but the line feed: the dot, \S-like complements of it.
      bool all_ascii = true;
      for (int c = 0; c < 128; ++c)
        if (c != '\n' && !ascii_member(k, static_cast<unsigned char>(c))) all_ascii = false;
      const bool all_wide = k.negated ? k.ranges.empty()
                                      : (k.ranges.size() == 1 && k.ranges[0].first == 0x80 &&
                                         k.ranges[0].second >= regex::kMaxCodePoint);
      k.all_but_nl = all_ascii && all_wide;
    }
    return finish_class(std::move(k));
  }

  int finish_class(Class k) {
    for (unsigned c = 0; c < 128; ++c)
      if (ascii_member(k, static_cast<unsigned char>(c))) set_bit(k.first, c), k.byte[c] = 1;
    if (k.wide != Class::Wide::Never)
      for (unsigned c = 0x80; c < 0x100; ++c) set_bit(k.first, c);
    c_.classes_.push_back(std::move(k));
    return static_cast<int>(c_.classes_.size() - 1);
  }

  bool repeat(const Node& n) {
    const Node& sub = *n.children[0];
    int k = single_char(sub);
    if (k >= 0) {
      Inst i;
      i.op = Op::Run;
      i.cls = static_cast<uint32_t>(k);
      i.min = n.min;
      i.max = n.max;
      i.greedy = n.greedy;
      push(i);
      return true;
    }
    // Backtrackers and RE2 differ on empty iterations of a loop.
    if (regex::nullable(sub) && n.max != 0 && n.max != 1) return false;
    for (uint32_t r = 0; r < n.min; ++r)
      if (!emit(sub) || c_.prog_.size() > kMaxProgram) return false;
    if (n.max == -1) {
      size_t split = push_split();
      uint32_t body = here();
      if (!emit(sub)) return false;
      Inst j;
      j.op = Op::Jmp;
      j.x = static_cast<uint32_t>(split);
      push(j);
      Inst& s = c_.prog_[split];
      s.x = n.greedy ? body : here();
      s.y = n.greedy ? here() : body;
      return true;
    }
    std::vector<size_t> splits;
    for (int64_t r = n.min; r < n.max; ++r) {
      if (c_.prog_.size() > kMaxProgram) return false;
      splits.push_back(push_split());
      c_.prog_[splits.back()].x = here();
      if (!emit(sub)) return false;
    }
    for (size_t s : splits) {
      Inst& i = c_.prog_[s];
      uint32_t body = i.x;
      i.x = n.greedy ? body : here();
      i.y = n.greedy ? here() : body;
    }
    return true;
  }

  FieldCutter& c_;
  const std::vector<bool>* keep_;
};

namespace {

struct Analysis {
  const std::vector<Inst>& prog;
  const std::vector<Class>& classes;
  const std::string& literals;
  std::vector<uint8_t> state;  // 0 new, 1 visiting, 2 done
  std::vector<std::array<uint64_t, 4>> first;
  std::vector<uint8_t> nullable;

  // A folded letter also matches its other case, and characters beyond ASCII that
  // RE2 decides.
  void lit_first(const Inst& i, std::array<uint64_t, 4>& f) const {
    const unsigned char c = static_cast<unsigned char>(literals[i.x]);
    set_bit(f, c);
    if (i.fold && c >= 'a' && c <= 'z') {
      set_bit(f, c - 32);
      for (unsigned b = 0x80; b < 0x100; ++b) set_bit(f, b);
    }
  }

  // First bytes of a match from `pc`; `nullable` when it can succeed or meet an
  // assertion without reading.
  void visit(uint32_t pc) {
    if (state[pc] == 2) return;
    if (state[pc] == 1) {
      nullable[pc] = 1;  // a cycle without reading: be conservative
      return;
    }
    state[pc] = 1;
    std::array<uint64_t, 4> f{};
    bool null = false;
    auto take = [&](uint32_t to) {
      visit(to);
      for (int w = 0; w < 4; ++w) f[w] |= first[to][w];
      null = null || nullable[to];
    };
    const Inst& i = prog[pc];
    switch (i.op) {
      case Op::Lit:
        lit_first(i, f);
        break;
      case Op::Char:
        f = classes[i.cls].first;
        break;
      case Op::Run:
        f = classes[i.cls].first;
        if (i.min == 0) take(pc + 1);
        break;
      case Op::Split:
        take(i.x);
        take(i.y);
        break;
      case Op::Jmp:
        take(i.x);
        break;
      case Op::Save:
        take(pc + 1);
        break;
      case Op::Assert:
      case Op::Match:
        null = true;
        break;
    }
    first[pc] = f;
    nullable[pc] |= null;
    state[pc] = 2;
  }

  // Whether, after a run that stopped early at a member of its class, every path
  // from `pc` fails before or at its first byte: what follows must read a byte
  // outside the class (TextEnd fails before the end; LineEnd reads a line feed).
  void follow(uint32_t pc, std::vector<uint8_t>& seen, std::array<uint64_t, 4>& f, bool& open) const {
    // Paths meet again after alternatives; a loop always reads before it returns.
    if (seen[pc]) return;
    seen[pc] = 1;
    const Inst& i = prog[pc];
    switch (i.op) {
      case Op::Lit:
        lit_first(i, f);
        break;
      case Op::Char:
      case Op::Run:
        for (int w = 0; w < 4; ++w) f[w] |= classes[i.cls].first[w];
        if (i.op == Op::Run && i.min == 0) follow(pc + 1, seen, f, open);
        break;
      case Op::Split:
        follow(i.x, seen, f, open);
        follow(i.y, seen, f, open);
        break;
      case Op::Jmp:
        follow(i.x, seen, f, open);
        break;
      case Op::Save:
        follow(pc + 1, seen, f, open);
        break;
      case Op::Assert:
        if (i.assert_kind == AssertKind::TextEnd) break;
        if (i.assert_kind == AssertKind::LineEnd) {
          set_bit(f, '\n');
          break;
        }
        open = true;
        break;
      case Op::Match:
        open = true;
        break;
    }
  }

  // Whether every path from `pc` ends the match without reading a byte, with only
  // end-of-text assertions on the way (all of which hold at the end of the line).
  bool ends(uint32_t pc, std::vector<uint8_t>& seen) const {
    if (seen[pc]) return true;
    seen[pc] = 1;
    const Inst& i = prog[pc];
    switch (i.op) {
      case Op::Match:
        return true;
      case Op::Save:
        return ends(pc + 1, seen);
      case Op::Jmp:
        return ends(i.x, seen);
      case Op::Split:
        return ends(i.x, seen) && ends(i.y, seen);
      case Op::Assert:
        return (i.assert_kind == AssertKind::TextEnd || i.assert_kind == AssertKind::LineEnd) && ends(pc + 1, seen);
      default:
        return false;
    }
  }
};

bool leads_with_text_begin(const Node& n) {
  switch (n.kind) {
    case NodeKind::Assert:
      return n.assert_kind == AssertKind::TextBegin;
    case NodeKind::Group:
      return leads_with_text_begin(*n.children[0]);
    case NodeKind::Concat:
      return !n.children.empty() && leads_with_text_begin(*n.children[0]);
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<FieldCutter> FieldCutter::build(const Node& root, int groups, const std::vector<bool>* keep) {
  std::unique_ptr<FieldCutter> c(new FieldCutter());
  c->slots_ = 2 * (groups + 1);
  if (keep && keep->size() < static_cast<size_t>(groups) + 1) return nullptr;
  CutterCompiler compiler(*c, keep);
  if (!compiler.emit(root) || c->prog_.size() > kMaxProgram) return nullptr;
  c->prog_.push_back(Inst{});  // Match
  const size_t n = c->prog_.size();
  Analysis a{c->prog_, c->classes_, c->literals_, std::vector<uint8_t>(n, 0),
             std::vector<std::array<uint64_t, 4>>(n), std::vector<uint8_t>(n, 0)};
  for (uint32_t pc = 0; pc < n; ++pc) a.visit(pc);
  std::vector<uint8_t> seen(n);
  for (uint32_t pc = 0; pc < n; ++pc) {
    Inst& i = c->prog_[pc];
    i.first = a.first[pc];
    i.nullable = a.nullable[pc];
    if (i.op != Op::Run) continue;
    std::fill(seen.begin(), seen.end(), 0);
    if (i.greedy && c->classes_[i.cls].all_but_nl && i.max == -1 && i.min <= 1 && a.ends(pc + 1, seen)) {
      i.rest = true;
      continue;
    }
    std::fill(seen.begin(), seen.end(), 0);
    std::array<uint64_t, 4> f{};
    bool open = false;
    a.follow(pc + 1, seen, f, open);
    i.follow = f;
    i.follow_open = open;
    bool disjoint = true;
    for (int w = 0; w < 4; ++w) disjoint = disjoint && (f[w] & c->classes_[i.cls].first[w]) == 0;
    i.possessive = i.greedy && !open && disjoint;
    i.possessive_ascii = i.greedy && !open && (f[0] & c->classes_[i.cls].first[0]) == 0 &&
                         (f[1] & c->classes_[i.cls].first[1]) == 0;
  }
  for (Inst& i : c->prog_) {
    if (i.op != Op::Lit || i.y > 8) continue;
    for (uint32_t k = 0; k < i.y; ++k) {
      const unsigned char b = static_cast<unsigned char>(c->literals_[i.x + k]);
      i.word |= uint64_t{b} << (8 * k);
      i.word_mask |= uint64_t{0xFF} << (8 * k);
      if (i.fold && b >= 'a' && b <= 'z') i.word_fold |= uint64_t{0x20} << (8 * k);
    }
  }
  c->fuse_fixed();
  c->add_skips();
  c->anchored_ = leads_with_text_begin(root);
  return c;
}

void FieldCutter::add_skips() {
  // From three Splits on a chain pays for a table.
  constexpr int kMinChain = 3;
  const auto viable = [&](uint32_t to, unsigned b) { return prog_[to].nullable || cutter::has_bit(prog_[to].first, b); };
  for (uint32_t head = 0; head < prog_.size(); ++head) {
    int chain = 0;
    for (uint32_t pc = head; prog_[pc].op == Op::Split && chain < kMinChain; pc = prog_[pc].y) ++chain;
    if (chain < kMinChain) continue;
    std::array<uint32_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
      uint32_t pc = head;
      // A Split whose preferred branch cannot begin with b and whose other can
      // only moves on to the other: those are passed over (a chain that comes back
      // on itself is followed no further than the program is long).
      for (size_t n = 0; n < prog_.size() && prog_[pc].op == Op::Split && !viable(prog_[pc].x, b) &&
                         viable(prog_[pc].y, b);
           ++n)
        pc = prog_[pc].y;
      table[b] = pc;
    }
    prog_[head].skip = static_cast<uint32_t>(skips_.size());
    skips_.push_back(table);
  }
}

void FieldCutter::add_fixed_words(Fixed& f) {
  // Dates and times are digits and separators: such a stretch is checked a word at
  // a time. A position of any other set leaves it to the byte loop.
  std::array<uint64_t, 4> digits{};
  for (unsigned ch = '0'; ch <= '9'; ++ch) set_bit(digits, ch);
  std::vector<int> kind(f.width);  // a byte value, or -1 for a digit
  for (uint32_t k = 0; k < f.width; ++k) {
    const std::array<uint64_t, 4>& set = fixed_sets_[f.sets + k];
    const int count = std::popcount(set[0]) + std::popcount(set[1]) + std::popcount(set[2]) + std::popcount(set[3]);
    if (set == digits) {
      kind[k] = -1;
    } else if (count == 1) {
      unsigned ch = 0;
      while (!cutter::has_bit(set, ch)) ++ch;
      kind[k] = static_cast<int>(ch);
    } else {
      return;
    }
  }
  f.words = static_cast<uint32_t>(fixed_words_.size());
  for (uint32_t at = 0; at < f.width; at += 8) {
    FixedWord w;
    // A stretch shorter than a word is read as one word from its start (when the
    // text holds eight bytes there); the last word of a longer one ends with it.
    w.offset = f.width < 8 || at + 8 <= f.width ? at : f.width - 8;
    for (uint32_t k = w.offset; k < std::min(f.width, w.offset + 8); ++k) {
      const unsigned shift = 8 * (k - w.offset);
      if (kind[k] < 0) {
        w.digit |= uint64_t{0xFF} << shift;
      } else {
        w.exact |= uint64_t{0xFF} << shift;
        w.value |= static_cast<uint64_t>(kind[k]) << shift;
      }
    }
    fixed_words_.push_back(w);
  }
  f.word_count = static_cast<uint32_t>(fixed_words_.size()) - f.words;
}

void FieldCutter::fuse_fixed() {
  // A stretch pays off from two reading instructions and three bytes on.
  constexpr uint32_t kMinReads = 2, kMinWidth = 3;
  auto fusable = [&](const Inst& i) {
    return i.op == Op::Lit || i.op == Op::Char || i.op == Op::Save ||
           (i.op == Op::Run && !i.rest && i.max == static_cast<int64_t>(i.min));
  };
  for (size_t a = 0; a < prog_.size();) {
    if (!fusable(prog_[a])) {
      ++a;
      continue;
    }
    Fixed f;
    f.sets = static_cast<uint32_t>(fixed_sets_.size());
    f.saves = static_cast<uint32_t>(fixed_saves_.size());
    uint32_t reads = 0;
    size_t b = a;
    for (; b < prog_.size() && fusable(prog_[b]); ++b) {
      const Inst& i = prog_[b];
      if (i.op == Op::Save) {
        fixed_saves_.emplace_back(i.x, f.width);
        continue;
      }
      ++reads;
      if (i.op == Op::Lit) {
        for (uint32_t k = 0; k < i.y; ++k) {
          std::array<uint64_t, 4> set{};
          const unsigned char ch = static_cast<unsigned char>(literals_[i.x + k]);
          set_bit(set, ch);
          if (i.fold && ch >= 'a' && ch <= 'z') set_bit(set, ch - 32);
          fixed_sets_.push_back(set);
        }
        f.width += i.y;
        continue;
      }
      // A character of a class: its ASCII members; others leave the stretch to the
      // instructions.
      std::array<uint64_t, 4> set{};
      for (unsigned ch = 0; ch < 128; ++ch)
        if (ascii_member(classes_[i.cls], static_cast<unsigned char>(ch))) set_bit(set, ch);
      const uint32_t n = i.op == Op::Char ? 1 : i.min;
      for (uint32_t k = 0; k < n; ++k) fixed_sets_.push_back(set);
      f.width += n;
    }
    f.save_count = static_cast<uint32_t>(fixed_saves_.size()) - f.saves;
    f.next = static_cast<uint32_t>(b);
    if (reads >= kMinReads && f.width >= kMinWidth) {
      add_fixed_words(f);
      prog_[a].fixed = static_cast<uint32_t>(fixed_.size());
      fixed_.push_back(f);
    } else {
      fixed_sets_.resize(f.sets);
      fixed_saves_.resize(f.saves);
    }
    a = b;
  }
}

}  // namespace tessera
