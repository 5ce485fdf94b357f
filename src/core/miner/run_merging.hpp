// Run merging: templates that differ only in how many "<*>" stand in a row are one
// template for a reader ("Invalid user <*> from <IP>" beside "Invalid user <*> <*> from
// <IP>": a user name of one word and one of two). The fixed-depth tree keeps them
// apart, since its first level is the token count; after mining, Miner::merge_runs
// links each of them to one template of the group, which the result, the state and
// every counting pass then report them as.
//
// The rule: two templates are one when their run keys are equal. A template's run key
// is its tokens with every maximal run of "<*>" read as a single "<*>"; a template of
// "<*>" only has none and merges with nothing (nothing of the log says two such lines
// are one message). Groups are closed this way (equal keys), so several runs may
// differ at once, and the outcome depends only on the set of templates.
//
// Which template a group is shown as: the one with the fewest tokens (the shortest
// runs), then the smallest token sequence (token by token, bytes), then the lowest id.
// Its text, id and separators stand for the group; the others stay in their leaves
// with their own tokens, so records of every run length still find them, and count
// for it.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "core/miner/token_seq.hpp"

namespace tessera {

// The run key of `tokens`, as bytes (each token as its 4-byte length and its bytes),
// or none when no token is a constant.
std::optional<std::string> run_key(const TokenSeq& tokens);

// Whether template `a` (tokens `ta`, id `ia`) is shown rather than `b` for a group.
bool shown_before(const TokenSeq& ta, uint32_t ia, const TokenSeq& tb, uint32_t ib);

}  // namespace tessera
