// The separators of a template: what its records had between their tokens, so that a
// template can be shown as the log wrote it ("jk2_init() Found child <*>" rather than
// "jk2_init Found child <*>") while the tokens alone keep serving the tree, matching
// and the template's id.
//
// A template of n tokens tracks n + 1 gaps: the delimiter bytes before its first
// token, between each pair of tokens, and after its last. A gap holds the bytes every
// record of the template had there, or nothing once two records differed there (an
// inner gap of a record is never empty, so an empty inner gap always means "differed";
// an end gap that differed reads as empty, which is also how it is shown). A sequence
// of no gaps at all means "not known yet": a template restored from a state file, or
// mined without tracking, takes the gaps of the next record it counts.
//
// Folding is a join: the same gaps result whatever the order the records (or the
// miners of chunked mining) are folded in, and folding a record twice changes nothing,
// which is why the learning step's memo may skip records it has seen.
#pragma once

#include <string>

#include "core/miner/affixes.hpp"
#include "core/miner/token_seq.hpp"
#include "core/tokenizer.hpp"

namespace tessera {

// The n + 1 gaps of a tokenized text.
TokenSeq gaps_of(const TokenizedText& tokens);
// Folds the gaps of a record (of as many tokens as the template) into `gaps`.
void fold_gaps(TokenSeq& gaps, const TokenizedText& tokens);
// Folds another template's gaps (of the same token count) into `gaps`.
void fold_gaps(TokenSeq& gaps, const TokenSeq& other);
// The template as shown: its tokens with the gaps between them, an inner gap that
// differed as one space; without known gaps, the tokens joined by single spaces
// (and a template of no tokens as the empty text); each "<*>" with the affixes
// `affixes` shows around it (affixes.hpp), none when it has none.
// Raw bytes, not decoded.
std::string display_text(const TokenSeq& tokens, const TokenSeq& gaps, const Affixes& affixes = {});

}  // namespace tessera
