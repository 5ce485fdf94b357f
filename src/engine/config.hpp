// The compiled configuration of one mining call: log format, masker, tokenizer and
// validated miner parameters. Compiled once, then shared read-only by every reader
// of the call.
#pragma once

#include "core/error.hpp"
#include "core/masker.hpp"
#include "core/miner/model.hpp"
#include "core/miner/params.hpp"
#include "core/tokenizer.hpp"
#include "engine/request.hpp"
#include "io/format.hpp"

namespace tessera {

struct CompiledConfig {
  CompiledFormat format;
  Masker masker;
  Tokenizer tokenizer;
  MinerParams params;
  // What counting keeps beyond the counts for this call (timelines, places); the
  // place itself is set per record by the reading steps.
  Tracking track;
};

// Compiles in the fixed order: the log format (Format errors), the mask rules, the
// delimiters ("delimiters must not be empty", "delimiters must be ASCII"), then the
// miner parameters (the checks of MinerParams, in their order).
Result<CompiledConfig> compile_config(const LogFormatSpec& format, const std::vector<MaskRule>& masks,
                                      const MiningSettings& mining, OnFull on_full);

}  // namespace tessera
