// Running the field cutter's program over a line.
//
// A backtracking matcher over the program that field_cutter_build.cc compiles. The
// backtrack stack holds alternatives, the positions a greedy run can still give
// back, the extensions a lazy run can still take, and the capture slots to restore.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/utf8.hpp"
#include "io/field_cutter.hpp"

namespace tessera {

using cutter::has_bit;
using cutter::is_word;
using regex::AssertKind;
using Op = FieldCutter::Op;
using Inst = FieldCutter::Inst;
using Class = FieldCutter::Class;
constexpr auto ascii_member = FieldCutter::ascii_member;

namespace {

// Whether `s` holds only whole UTF-8 characters and no line feed.
bool clean_rest(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool high = false;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    const uint64_t x = w ^ 0x0A0A0A0A0A0A0A0AULL;
    if (((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0) return false;
    high = high || (w & 0x8080808080808080ULL) != 0;
  }
  for (; p < end; ++p) {
    if (*p == '\n') return false;
    high = high || static_cast<unsigned char>(*p) >= 0x80;
  }
  return !high || is_utf8(s);
}

// Bytes of the class member at text[p]: 0 when none starts there, -1 undecided.
inline int member(const Class& c, std::string_view text, size_t p) {
  const unsigned char b = static_cast<unsigned char>(text[p]);
  if (b < 0x80) return ascii_member(c, b) ? 1 : 0;
  if (c.wide == Class::Wide::Never) return 0;
  const Utf8Char ch = decode_utf8(text, p);
  if (!ch.valid || c.wide == Class::Wide::Unsure) return -1;
  bool in = false;
  for (auto& [lo, hi] : c.ranges)
    if (ch.cp >= lo && ch.cp <= hi) {
      in = true;
      break;
    }
  return in != c.negated ? static_cast<int>(ch.len) : 0;
}

enum Kind : uint32_t { kAlt, kGiveBack, kExtend, kRestore };

// The stack grows by doubling and is never shrunk: a push is a compare and a store.
inline void push(FieldCutter::Scratch& s, const FieldCutter::Scratch::Entry& e) {
  if (s.depth == s.stack.size()) [[unlikely]]
    s.stack.resize(s.stack.size() * 2 + 64);
  s.stack[s.depth++] = e;
}

}  // namespace

// Whether the `room` bytes at `t` begin with the stretch `f`.
bool FieldCutter::fixed_fits(const Fixed& f, const unsigned char* t, int32_t room) const {
  if constexpr (std::endian::native == std::endian::little) {
    if (f.word_count != 0 && room >= 8) {
      // Each word: its exact bytes compared at once; a digit byte is 0x30 to 0x39,
      // that is high nibble 3 and low nibble plus 6 below 0x10 (no carry between
      // bytes, since every low nibble plus 6 stays below 0x16).
      constexpr uint64_t kOnes = 0x0101010101010101ULL;
      uint64_t bad = 0;
      for (const FixedWord* w = fixed_words_.data() + f.words; w != fixed_words_.data() + f.words + f.word_count;
           ++w) {
        uint64_t x;
        std::memcpy(&x, t + w->offset, 8);
        bad |= (x & w->exact) ^ w->value;
        bad |= ((x & (0xF0 * kOnes)) ^ (0x30 * kOnes)) & w->digit;
        bad |= (((x & (0x0F * kOnes)) + 0x06 * kOnes) & (0x10 * kOnes)) & w->digit;
      }
      return bad == 0;
    }
  }
  const std::array<uint64_t, 4>* sets = fixed_sets_.data() + f.sets;
  uint32_t k = 0;
  while (k < f.width && has_bit(sets[k], t[k])) ++k;
  return k == f.width;
}

FieldCutter::Cut FieldCutter::run(std::string_view text, int32_t start, Scratch& s, int64_t& steps) const {
  const int32_t len = static_cast<int32_t>(text.size());
  auto& slots = s.slots;
  s.depth = 0;
  std::fill(slots.begin(), slots.end(), -1);
  uint32_t pc = 0;
  int32_t pos = start;
  // Whether the path may go on to `to` at `pos`.
  auto viable = [&](uint32_t to) {
    const Inst& t = prog_[to];
    return t.nullable || (pos < len && has_bit(t.first, static_cast<unsigned char>(text[pos])));
  };
  // Steps count the bytes runs read, loop iterations and backtracking: without a
  // loop or a backtrack the program runs straight through once.
  for (;;) {
    const Inst& i = prog_[pc];
    if (i.fixed != kNoFixed) {
      const Fixed& f = fixed_[i.fixed];
      if (len - pos >= static_cast<int32_t>(f.width)) {
        const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data()) + pos;
        if (fixed_fits(f, t, len - pos)) {
          const uint32_t k = f.width;
          for (uint32_t j = f.saves; j < f.saves + f.save_count; ++j) {
            const auto [slot, offset] = fixed_saves_[j];
            if (s.depth != 0) push(s, {kRestore, 0, static_cast<int32_t>(slot), slots[slot]});
            slots[slot] = pos + static_cast<int32_t>(offset);
          }
          steps -= k;
          pos += static_cast<int32_t>(k);
          pc = f.next;
          continue;
        }
      }
    }
    bool ok = true;
    switch (i.op) {
      case Op::Match:
        slots[0] = start;
        slots[1] = pos;
        return Cut::Match;
      case Op::Lit: {
        if (len - pos < static_cast<int32_t>(i.y)) {
          ok = false;
          break;
        }
        const char* t = text.data() + pos;
        if (i.y <= 8 && len - pos >= 8) {
          // One word compare; on a mismatch a folded literal looks again byte by
          // byte, since a byte beyond ASCII there is RE2's to decide.
          uint64_t w;
          std::memcpy(&w, t, 8);
          if (((w | i.word_fold) & i.word_mask) == i.word) {
            pos += static_cast<int32_t>(i.y);
            ++pc;
            break;
          }
          if (!i.fold) {
            ok = false;
            break;
          }
        }
        const char* l = literals_.data() + i.x;
        if (i.y == 1 && !i.fold) {
          ok = *t == *l;
        } else if (!i.fold) {
          for (uint32_t k = 0; k < i.y && ok; ++k) ok = t[k] == l[k];
        } else {
          for (uint32_t k = 0; k < i.y && ok; ++k) {
            const unsigned char b = static_cast<unsigned char>(t[k]);
            if (l[k] >= 'a' && l[k] <= 'z') {
              if (b >= 0x80) return Cut::Unsure;  // the Kelvin sign folds to k, the long s to s
              ok = (b | 0x20) == static_cast<unsigned char>(l[k]);
            } else {
              ok = t[k] == l[k];
            }
          }
        }
        if (ok) {
          pos += static_cast<int32_t>(i.y);
          ++pc;
        }
        break;
      }
      case Op::Char: {
        if (pos >= len) {
          ok = false;
          break;
        }
        const int m = member(classes_[i.cls], text, static_cast<size_t>(pos));
        if (m < 0) return Cut::Unsure;
        if (m == 0) {
          ok = false;
        } else {
          pos += m;
          ++pc;
        }
        break;
      }
      case Op::Run: {
        const Class& c = classes_[i.cls];
        if (i.rest) {
          if (i.min == 1 && pos >= len) {
            ok = false;
            break;
          }
          if (!clean_rest(text.substr(static_cast<size_t>(pos)))) return Cut::Unsure;
          steps -= (len - pos) >> 4;
          pos = len;
          ++pc;
          break;
        }
        if (!i.greedy) {
          int32_t p = pos;
          uint32_t count = 0;
          for (; count < i.min; ++count) {
            if (p >= len) break;
            const int m = member(c, text, static_cast<size_t>(p));
            if (m < 0) return Cut::Unsure;
            if (m == 0) break;
            p += m;
          }
          steps -= p - pos;
          if (count < i.min) {
            ok = false;
            break;
          }
          if (i.max == -1 || count < i.max) push(s, {kExtend, pc, p, static_cast<int32_t>(count)});
          pos = p;
          ++pc;
          break;
        }
        if (i.min == i.max && len - pos >= static_cast<int32_t>(i.min)) {
          // A counted field (\d{2}, [a-z]{3}) of ASCII members: nothing to give back.
          const unsigned char* t = reinterpret_cast<const unsigned char*>(text.data()) + pos;
          uint32_t k = 0;
          while (k < i.min && c.byte[t[k]]) ++k;
          if (k == i.min) {
            steps -= k;
            pos += static_cast<int32_t>(k);
            ++pc;
            break;
          }
        }
        int32_t p = pos, at_min = -1;
        int64_t count = 0;
        const int64_t max = i.max;
        if (i.min == 0) at_min = p;
        // ASCII bytes are read from the class's table, a byte a character; only
        // other characters are decoded.
        {
          const int32_t lim = max == -1 || max > len - p ? len : p + static_cast<int32_t>(max);
          while (p < lim && c.byte[static_cast<unsigned char>(text[p])]) ++p;
          count = p - pos;
          if (count >= i.min) at_min = pos + static_cast<int32_t>(i.min);
        }
        const bool wide = p < len && count != max && static_cast<unsigned char>(text[p]) >= 0x80;
        if (wide) while (p < len && count != max) {
          const unsigned char b = static_cast<unsigned char>(text[p]);
          if (b < 0x80) {
            if (!ascii_member(c, b)) break;
            ++p;
          } else {
            const int m = member(c, text, static_cast<size_t>(p));
            if (m < 0) return Cut::Unsure;
            if (m == 0) break;
            p += m;
          }
          if (++count == i.min) at_min = p;
        }
        steps -= p - pos;
        if (count < i.min) {
          ok = false;
          break;
        }
        if (!i.possessive && !(i.possessive_ascii && !wide) && p > at_min) push(s, {kGiveBack, pc + 1, at_min, p});
        pos = p;
        ++pc;
        break;
      }
      case Op::Split: {
        if (i.skip != kNoFixed && pos < len) {
          const uint32_t to = skips_[i.skip][static_cast<unsigned char>(text[pos])];
          if (to != pc) {
            pc = to;
            break;
          }
        }
        const bool vx = viable(i.x), vy = viable(i.y);
        if (vx && vy) {
          push(s, {kAlt, i.y, pos, 0});
          pc = i.x;
        } else if (vx) {
          pc = i.x;
        } else if (vy) {
          pc = i.y;
        } else {
          ok = false;
        }
        break;
      }
      case Op::Jmp:
        if (--steps < 0) return Cut::Unsure;
        pc = i.x;
        break;
      case Op::Save:
        // Without a choice point below, nothing can come back to the old value.
        if (s.depth != 0) push(s, {kRestore, 0, static_cast<int32_t>(i.x), slots[i.x]});
        slots[i.x] = pos;
        ++pc;
        break;
      case Op::Assert: {
        switch (i.assert_kind) {
          case AssertKind::TextBegin: ok = pos == 0; break;
          case AssertKind::TextEnd: ok = pos == len; break;
          case AssertKind::LineBegin: ok = pos == 0 || text[pos - 1] == '\n'; break;
          case AssertKind::LineEnd: ok = pos == len || text[pos] == '\n'; break;
          case AssertKind::WordBoundary:
          case AssertKind::NotWordBoundary: {
            const bool before = pos > 0 && is_word(static_cast<unsigned char>(text[pos - 1]));
            const bool after = pos < len && is_word(static_cast<unsigned char>(text[pos]));
            ok = (before != after) == (i.assert_kind == AssertKind::WordBoundary);
            break;
          }
        }
        if (ok) ++pc;
        break;
      }
    }
    if (ok) continue;
    // Backtrack to the most recent choice.
    for (;;) {
      if (s.depth == 0) return Cut::NoMatch;
      if (--steps < 0) return Cut::Unsure;
      Scratch::Entry& e = s.stack[s.depth - 1];
      if (e.kind == kRestore) {
        slots[e.a] = e.b;
        --s.depth;
        continue;
      }
      if (e.kind == kAlt) {
        pc = e.pc;
        pos = e.a;
        --s.depth;
        break;
      }
      if (e.kind == kGiveBack) {
        // One character fewer: step back over its continuation bytes.
        int32_t p = e.b - 1;
        while (p > e.a && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
        pc = e.pc;
        pos = p;
        if (p <= e.a)
          --s.depth;
        else
          e.b = p;
        break;
      }
      // kExtend: a lazy run takes one more character, and more while what follows
      // cannot begin at the next byte.
      const Inst& r = prog_[e.pc];
      int32_t p = e.a, count = e.b;
      bool last = false, fail = false;
      for (;;) {
        const int m = p < len ? member(classes_[r.cls], text, static_cast<size_t>(p)) : 0;
        if (m < 0) return Cut::Unsure;
        if (m == 0) {
          fail = true;
          break;
        }
        p += m;
        ++count;
        if (r.max != -1 && count >= r.max) {
          last = true;
          break;
        }
        // At the end of the text, what follows may end the match without reading.
        if (r.follow_open || p == len || has_bit(r.follow, static_cast<unsigned char>(text[p]))) break;
        if (--steps < 0) return Cut::Unsure;
        // The turns of this loop that take an ASCII member and stop short of the
        // maximum, of the text's end and of a byte what follows can begin with, as
        // one tight loop (a tag before its colon); the general turn does the rest.
        const Class& c = classes_[r.cls];
        while (p + 1 < len && c.byte[static_cast<unsigned char>(text[p])] && (r.max == -1 || count + 1 < r.max) &&
               !has_bit(r.follow, static_cast<unsigned char>(text[p + 1])) && steps > 0) {
          ++p;
          ++count;
          --steps;
        }
      }
      if (fail) {
        --s.depth;
        continue;
      }
      pc = e.pc + 1;
      pos = p;
      if (last)
        --s.depth;
      else
        e.a = pos, e.b = count;
      break;
    }
  }
}

FieldCutter::Cut FieldCutter::search(std::string_view text, std::span<std::string_view> groups,
                                     Scratch& s) const {
  if (text.size() > (1u << 30)) return Cut::Unsure;
  s.slots.resize(static_cast<size_t>(slots_));
  const int32_t len = static_cast<int32_t>(text.size());
  // Linear in the text for the headers this is for; a pattern that backtracks more
  // is left to RE2.
  int64_t steps = 256 + 16 * static_cast<int64_t>(len);
  Cut cut = Cut::NoMatch;
  const Inst& first = prog_[0];
  for (int32_t start = 0; start <= len;) {
    if (first.nullable || (start < len && has_bit(first.first, static_cast<unsigned char>(text[start])))) {
      cut = run(text, start, s, steps);
      if (cut != Cut::NoMatch) break;
    }
    if (anchored_ || start == len) break;
    const unsigned char b = static_cast<unsigned char>(text[start]);
    if (b < 0x80) {
      ++start;
    } else {
      const Utf8Char ch = decode_utf8(text, static_cast<size_t>(start));
      if (!ch.valid) return Cut::Unsure;
      start += static_cast<int32_t>(ch.len);
    }
    if (--steps < 0) return Cut::Unsure;
  }
  if (cut == Cut::NoMatch) return is_utf8(text) ? Cut::NoMatch : Cut::Unsure;
  if (cut == Cut::Unsure) return cut;
  for (size_t g = 0; g < groups.size(); ++g) {
    const int32_t a = s.slots[2 * g], b = s.slots[2 * g + 1];
    groups[g] = a >= 0 && b >= 0 ? std::string_view(text.data() + a, static_cast<size_t>(b - a)) : std::string_view();
  }
  return cut;
}

}  // namespace tessera