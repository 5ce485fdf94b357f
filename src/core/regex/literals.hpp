// Literal extraction for the masker's literal gate: which byte strings a pattern's
// matches must start with, or must contain. Works on the syntax tree
// (syntax.hpp), whose depth the parser bounds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex/syntax.hpp"

namespace tessera::regex {

// Extraction limits: characters expanded per class, repetitions expanded, bytes
// per literal, literals in a set.
inline constexpr size_t kLimitClass = 10;
inline constexpr size_t kLimitRepeat = 10;
inline constexpr size_t kLimitLiteralLen = 100;
inline constexpr size_t kLimitTotal = 250;

// A finite set of byte strings such that every match starts with one of them
// (sorted, without duplicates), or nullopt when no such set is known within the
// limits (also when a match may start with anything, or be empty).
std::optional<std::vector<std::string>> prefix_literals(const Node& root);

// The longest selective literal that every match must contain (the first on equal
// length), or an empty string when there is none.
std::string required_literal(const Node& root);

// Selective: at least 3 bytes; or 2 bytes of which at most one is an ASCII letter or
// digit; or 1 byte out of # $ % & + ^ ~ @. The empty literal never is.
bool selective(std::string_view literal);

}  // namespace tessera::regex
