// UTF-8 checks for the fallback that retries a failed match or parse on a text
// decoded with U+FFFD replacement.
#pragma once

#include <string>
#include <string_view>

namespace tessera {

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool valid_utf8(std::string_view text);

// Replaces `out` with `text` where every maximal ill-formed subsequence became
// U+FFFD (the replacement rule of Python's "replace" error handler).
void decode_lossy(std::string_view text, std::string& out);

}  // namespace tessera
