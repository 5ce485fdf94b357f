// Variants: the few constants a "<*>" of a template only ever held, kept while
// mining so that a finished miner can turn such a position back into constants,
// one template per value (split_variants in Miner).
//
// Why: the tree merges templates that differ in one or two words of their own
// ("PacketResponder <*> for block <*> exiting" and "... terminating" become
// "... <*> <*>"), since one differing word rarely falls below the similarity
// threshold. A position whose records held only a few distinct words, each more
// than once, is read as a set of constants instead.
//
// What is kept, per template that generalised a word position: the positions still
// followed (a word constant turned into "<*>" by a record whose token there is a
// word too), and one variant per combination of their values, in order of first
// appearance, with run counters of its own. Every record the template counts after
// the variants began is counted in exactly one variant too; the first variant takes
// the records counted before. A position leaves the variants (and the variants that
// then coincide fold together) when a record holds a token there that is no word
// (a digit, "<*>", a mask's token inside), when it holds more than `limit` distinct
// values, or to make room when the variants would pass kMaxVariants. Memory per
// template is bounded by kMaxVariants run counters per run.
//
// Variants are not saved in a state and not copied by a fork: a template whose runs
// were counted outside of its variants (folded from another miner, restored counts,
// a recount) is recognised by its counts and never split.
//
// Thread-safety: part of the template; learning only (exclusive access).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera {

struct RunStats;

// At most this many variants per template.
inline constexpr size_t kMaxVariants = 16;
// Largest `split_constants` a request may ask for.
inline constexpr uint64_t kMaxSplitConstants = 16;

struct Variant {
  std::vector<std::string> values;  // one per followed position
  std::vector<RunStats> runs;       // one per run of the miner
};

struct Variants {
  std::vector<uint32_t> positions;  // ascending
  std::vector<Variant> list;
};

// The slot of a template: empty until the template generalises a word position.
// A copy is empty (a forked or copied template starts without variants).
struct VariantSlot {
  std::unique_ptr<Variants> p;

  VariantSlot() = default;
  VariantSlot(const VariantSlot&) {}
  VariantSlot& operator=(const VariantSlot&) {
    p.reset();
    return *this;
  }
  VariantSlot(VariantSlot&&) noexcept = default;
  VariantSlot& operator=(VariantSlot&&) noexcept = default;
};

// Whether a token can be one of a position's constants: not "<*>", no digit, and no
// mask token (an upper-case name in angle brackets) inside.
bool is_word(std::string_view token);

}  // namespace tessera
