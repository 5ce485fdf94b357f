// The wildcard token: a template position where the records differ is written "<*>",
// in the miner's templates and in the template texts that comparison reads.
#pragma once

#include <string_view>

namespace tessera {

inline constexpr std::string_view kWildcard = "<*>";

inline bool is_wildcard(std::string_view token) { return token == kWildcard; }

}  // namespace tessera
