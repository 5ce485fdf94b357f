// Text helpers shared by the report renderers: the cleaning of outside texts into one
// safe line, inline code, whole numbers with thousands separators, the mention guard
// and the small number formats.
//
// Texts are UTF-8 byte strings. The helpers walk them by Unicode scalar values; a byte
// that does not start a valid UTF-8 sequence reads as U+FFFD, so no input can produce
// invalid UTF-8 output. All functions are pure and thread-safe.
#pragma once

#include "core/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tessera::report {

// Which end of a text `clean` keeps when it has to cut.
enum class Keep { Start, End };

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Makes a text safe for a single line: control characters (U+0000-U+0008,
// U+000B-U+001F, U+007F-U+009F) become "\x" and two lower-case hex digits; runs of
// white space become one space, dropped at both ends. A result longer than `limit`
// characters keeps limit - 3 characters of the chosen end, joined to "...". Reading
// stops early once a start-keeping cut is certain, so a huge text costs only what is
// kept.
std::string clean(std::string_view text, size_t limit = kNoLimit, Keep keep = Keep::Start);

// Appends the inline code of a text: a backtick, the cleaned text with every backtick
// turned into an apostrophe, a backtick.
void append_code(std::string& out, std::string_view text, size_t limit, Keep keep = Keep::Start);

// Appends the inline code of the mention-guarded text, keeping its start: the same as
// append_code(out, mention_guard(text), limit), but a long text is guarded only as
// far as the cut can reach.
void append_guarded_code(std::string& out, std::string_view text, size_t limit);

// Appends `n` in decimal with a comma between groups of three digits (1,234,567).
void append_whole(std::string& out, uint64_t n);
std::string whole(uint64_t n);

// Inserts a ZERO WIDTH SPACE after every "@" that starts a channel-wide mention (all,
// here, channel, everyone in any letter case, ending the text or followed by a
// character other than an ASCII letter, digit or "_"), and after every "<" followed
// by "!", "#" or "@". Nothing else changes.
std::string mention_guard(std::string_view text);

// "{} new WARN+ template{}" with the count as a whole number, plural unless 1.
std::string warn_count_text(uint64_t count);
// With a gate's verdicts: "{} new template{} fail{} the check" ("1 new template fails
// the check", "2 new templates fail the check").
std::string failing_count_text(uint64_t count);

// Appends `value` with exactly two decimals, rounded to nearest with ties to even on
// the exact binary value; NaN is "NaN" and infinities "inf" / "-inf".
void append_fixed2(std::string& out, double value);

// `count` as a percentage of `total` with two decimals and "%", or "-" when `total`
// is 0.
void append_share(std::string& out, uint64_t count, uint64_t total);

// The number of Unicode characters of a valid UTF-8 text.
size_t char_count(std::string_view text);

// The quoted string literal of core/utf8.hpp.
using tessera::quote_literal;

// Reads the scalar value at `pos` and advances `pos` past it; an invalid byte reads
// as U+FFFD and advances by one. Precondition: pos < text.size().
char32_t next_char(std::string_view text, size_t& pos);
// Appends the UTF-8 encoding of a scalar value.
inline void append_utf8(std::string& out, char32_t c) { tessera::append_utf8(out, static_cast<uint32_t>(c)); }

}  // namespace tessera::report
