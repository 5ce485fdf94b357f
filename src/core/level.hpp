// Log levels: the six levels in severity order and their names. A record or a
// template without a level holds no Level (std::optional<Level> is empty).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessera {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Fatal };

inline constexpr size_t kLevelCount = 6;
inline constexpr const char* kLevelNames[kLevelCount] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

// The upper-case name of a level.
inline std::string_view level_name(Level level) { return kLevelNames[static_cast<size_t>(level)]; }

// The level named exactly `name` ("TRACE" ... "FATAL"), otherwise none.
inline std::optional<Level> level_named(std::string_view name) {
  for (size_t i = 0; i < kLevelCount; ++i)
    if (name == kLevelNames[i]) return static_cast<Level>(i);
  return std::nullopt;
}

}  // namespace tessera
