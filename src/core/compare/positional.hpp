// Templates as positional tokens, for the token_subset and rules matchers: a text is
// cut at every single space, so consecutive spaces give empty tokens, and an empty
// text has no tokens. "<*>" marks a variable position.
//
// Lookups go by token count and by the token at one position, so a pattern is never
// checked against every template: a template compatible with a pattern holds, at
// each position where the pattern has a constant token, that token or "<*>".
//
// Thread-safety: built once, then read-only. The texts must outlive the object.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/wildcard.hpp"

namespace tessera::compare {

// Appends the tokens of `text` cut at every single space to `out`.
void split_positional(std::string_view text, std::vector<std::string_view>& out);

// Same length, and at every position equal tokens or at least one "<*>".
bool compatible(std::span<const std::string_view> a, std::span<const std::string_view> b);

class PositionalTemplates {
 public:
  explicit PositionalTemplates(std::span<const std::string_view> texts);

  uint32_t size() const { return static_cast<uint32_t>(offsets_.size() - 1); }
  std::span<const std::string_view> tokens(uint32_t i) const {
    return {tokens_.data() + offsets_[i], tokens_.data() + offsets_[i + 1]};
  }
  // Number of tokens equal to "<*>".
  uint32_t wildcards(uint32_t i) const { return wildcards_[i]; }

  // Indices, ascending, of a superset of the templates compatible with `pattern`: all
  // templates of its token count, narrowed at the pattern's most selective constant
  // position to those holding that token or "<*>" there. Uses `out` as the buffer.
  std::span<const uint32_t> candidates(std::span<const std::string_view> pattern, std::vector<uint32_t>& out) const;

 private:
  using Key = std::tuple<uint32_t, uint32_t, std::string_view>;  // token count, position, token
  std::span<const uint32_t> find(const Key& key) const;

  std::vector<std::string_view> tokens_;
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> wildcards_;
  absl::flat_hash_map<uint32_t, std::vector<uint32_t>> by_count_;
  absl::flat_hash_map<Key, std::vector<uint32_t>> by_token_;
};

}  // namespace tessera::compare
