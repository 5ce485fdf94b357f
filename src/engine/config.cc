/*
 * Builds the compiled configuration of a call from the format, mask rules and mining settings,
 * stopping at the first step that fails.
 */
#include "engine/config.hpp"

namespace tessera {

Result<CompiledConfig> compile_config(const LogFormatSpec& format, const std::vector<MaskRule>& masks,
                                      const MiningSettings& mining, OnFull on_full) {
  TESSERA_TRY_ASSIGN(CompiledFormat compiled_format, compile_format(format));
  TESSERA_TRY_ASSIGN(Masker masker, Masker::compile(masks));
  TESSERA_TRY_ASSIGN(Tokenizer tokenizer, Tokenizer::build(mining.delimiters));
  // build_params runs before the split_constants check, so its errors come first.
  TESSERA_TRY_ASSIGN(MinerParams params, build_params(mining.depth, mining.sim_th, mining.max_children,
                                                      mining.max_templates, on_full));
  params.separators = mining.separators;
  params.affixes = mining.affixes;
  // Checked before the narrowing cast, so a value too large for uint32_t cannot wrap.
  if (mining.split_constants > kMaxSplitConstants)
    return EngineError::config("split_constants must be at most " + std::to_string(kMaxSplitConstants));
  params.split_constants = static_cast<uint32_t>(mining.split_constants);
  params.merge_runs = mining.merge_runs;
  return CompiledConfig{std::move(compiled_format), std::move(masker), std::move(tokenizer), params};
}

}  // namespace tessera
