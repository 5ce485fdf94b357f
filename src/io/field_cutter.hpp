// The field cutter: the regex format's pattern read without RE2, for the first line
// of a record.
//
// RE2 gives captures through its slowest engines: once a pattern has several groups
// and a message group that runs to the end of the line, every record walks its whole
// first line through a capturing NFA, at a twentieth of the speed of plain lines.
// Log headers are sequences of simple fields (digits, words, bracketed text, literal
// separators), which a backtracking reader with a few compile-time facts reads in
// about one step per field:
//
//   - a repeated character class runs as one loop over the bytes; when what follows
//     cannot begin with a character of the class, the run gives nothing back and
//     leaves no backtrack point (the usual case: `\S+ `, `\d{2}:`, `[^\]]*\]`);
//   - an alternative whose first byte cannot be the next byte is not tried;
//   - a greedy run of "any character" after which the pattern can only end (the
//     message group `(?P<message>.*)`, optionally followed by `$`) takes the rest of
//     the line at once, after one scan that the rest holds only characters it takes.
//
// Exactness is the contract: a backtracking reader that tries alternatives in
// priority order gives the leftmost-first match that RE2 gives, with the same
// groups. The cutter refuses what would break that or what it cannot read exactly
// without Unicode tables: a repetition of something that can match the empty text
// (where backtrackers and RE2 differ), Unicode properties other than letters, marks,
// digits and connector punctuation, case folding beyond ASCII. At match time it
// answers Unsure, and the caller asks RE2, when a class meets a non-ASCII character
// whose membership it cannot decide, when it meets bytes that are not UTF-8 (RE2
// then retries on the decoded text), and when its step budget runs out (patterns that
// backtrack heavily stay linear in RE2).
//
// Thread-safety: a built cutter is immutable; each thread passes its own scratch.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/regex/syntax.hpp"

namespace tessera {

class FieldCutter;

// Byte sets and ASCII tests shared by the cutter's compiler and its matcher.
namespace cutter {
inline void set_bit(std::array<uint64_t, 4>& b, unsigned c) { b[c >> 6] |= uint64_t{1} << (c & 63); }
inline bool has_bit(const std::array<uint64_t, 4>& b, unsigned c) { return (b[c >> 6] >> (c & 63)) & 1; }
inline bool is_word(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
}  // namespace cutter

class FieldCutter {
 public:
  enum class Cut : uint8_t { Match, NoMatch, Unsure };

  // Working memory of one thread: the backtrack stack and the capture slots.
  struct Scratch {
    struct Entry {
      uint32_t kind, pc;
      int32_t a, b;
    };
    std::vector<Entry> stack;  // entries below `depth` are live
    size_t depth = 0;
    std::vector<int32_t> slots;
  };

  // The cutter of a parsed pattern (Unicode on), or null when the pattern holds
  // something it does not read exactly. `groups` is the pattern's group count;
  // with `keep` (indexed by group, size groups + 1), only the groups it marks are
  // captured and the others are left unset.
  static std::unique_ptr<FieldCutter> build(const regex::Node& root, int groups,
                                            const std::vector<bool>* keep = nullptr);

  // Leftmost-first search of `text`, like regex::Regex::search from 0: on Match,
  // groups[i] (i < groups.size() <= group count + 1) is set as RE2 sets it (when
  // captured; group 0 always is). NoMatch
  // is exact; Unsure means the caller must ask RE2.
  Cut search(std::string_view text, std::span<std::string_view> groups, Scratch& scratch) const;

  // A character class: exact membership of ASCII bytes; for other characters
  // never, by code-point ranges, or undecided (Unsure at match time).
  struct Class {
    enum class Wide : uint8_t { Never, Ranges, Unsure };
    std::array<uint64_t, 2> ascii{};
    std::array<uint8_t, 256> byte{};  // 1 for the ASCII members: the run loop's table
    Wide wide = Wide::Never;
    bool negated = false;  // Ranges: a member is in `ranges` xor negated
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    bool all_but_nl = false;  // takes every character except perhaps the line feed
    std::array<uint64_t, 4> first{};  // bytes a member can begin with
  };
  static bool ascii_member(const Class& c, unsigned char b) { return (c.ascii[b >> 6] >> (b & 63)) & 1; }

  enum class Op : uint8_t { Lit, Char, Run, Split, Jmp, Save, Assert, Match };
  struct Inst {
    Op op = Op::Match;
    bool greedy = true;      // Run
    bool possessive = false; // Run: gives nothing back
    // Run: gives nothing back after reading ASCII characters only, since what
    // follows cannot begin with an ASCII member of the class (a class and what
    // follows may still share lead bytes beyond ASCII, as \s+ before \d+ does).
    bool possessive_ascii = false;
    bool rest = false;       // Run: takes the rest of the line
    bool fold = false;       // Lit: ASCII letters in either case (kept in lower case)
    regex::AssertKind assert_kind = regex::AssertKind::TextBegin;
    uint32_t cls = 0;        // Char, Run
    uint32_t x = 0, y = 0;   // Lit: offset, length; Split: preferred, other; Jmp: x; Save: slot
    uint32_t min = 0;        // Run
    int64_t max = -1;        // Run; -1 unbounded
    // Lit of at most 8 bytes, compared as one little-endian word: a text word w
    // matches when ((w | word_fold) & word_mask) == word (word_fold sets the case
    // bit of the folded letters).
    uint64_t word = 0, word_mask = 0, word_fold = 0;
    // The fixed stretch that begins here (an index of fixed_), or kNoFixed.
    uint32_t fixed = UINT32_MAX;
    // Split heading a chain of alternatives: an index of skips_, or kNoFixed.
    uint32_t skip = UINT32_MAX;
    // The bytes a match from here can begin with, and whether it can succeed or
    // reach an assertion without reading a byte (then nothing can be pruned).
    std::array<uint64_t, 4> first{};
    bool nullable = true;
    // Run: the bytes what follows the run can begin with, unless it may succeed
    // or meet an assertion without reading (`follow_open`).
    std::array<uint64_t, 4> follow{};
    bool follow_open = true;
  };

 private:
  FieldCutter() = default;
  friend class CutterCompiler;

  Cut run(std::string_view text, int32_t start, Scratch& s, int64_t& steps) const;

  // A fixed stretch: consecutive instructions that read a known number of bytes
  // without a choice (literals, single characters, counted runs) and the group
  // starts and ends between them (the dates and times of most headers). It is read
  // as one step: a byte set per position, then the saves at their offsets. When a
  // byte is not in its set, the instructions themselves run from the stretch's
  // start, so a byte beyond ASCII or a mismatch gets exactly their answer.
  struct Fixed {
    uint32_t sets = 0, width = 0;       // fixed_sets_[sets .. sets + width)
    uint32_t saves = 0, save_count = 0; // fixed_saves_[saves ..]: slot, offset
    uint32_t next = 0;                  // the instruction after the stretch
    // fixed_words_[words .. words + word_count): the stretch as eight-byte words,
    // when every position takes one byte or the ten digits (0 words otherwise).
    uint32_t words = 0, word_count = 0;
  };
  // Eight bytes of a stretch at `offset` (the last word may overlap the one before,
  // so that no word reads past the stretch): the bytes under `exact` must equal
  // those of `value`, those under `digit` must be ASCII digits.
  struct FixedWord {
    uint32_t offset = 0;
    uint64_t exact = 0, value = 0, digit = 0;
  };
  static constexpr uint32_t kNoFixed = UINT32_MAX;
  void fuse_fixed();
  // A chain of alternatives (a level word among a dozen) is entered at the first
  // one its next byte can begin, rather than tried one by one: for each byte, the
  // first Split of the chain from here that would do more than go on to the next
  // one, or the instruction the chain then ends at.
  void add_skips();
  std::vector<std::array<uint32_t, 256>> skips_;
  void add_fixed_words(Fixed& f);
  bool fixed_fits(const Fixed& f, const unsigned char* t, int32_t room) const;

  std::vector<Inst> prog_;
  std::vector<Class> classes_;
  std::string literals_;
  int slots_ = 0;
  std::vector<Fixed> fixed_;
  std::vector<std::array<uint64_t, 4>> fixed_sets_;
  std::vector<std::pair<uint32_t, uint32_t>> fixed_saves_;
  std::vector<FixedWord> fixed_words_;
  bool anchored_ = false;  // the pattern begins with \A or ^: only position 0 is tried
};

}  // namespace tessera
