/*
 * Runs one caller-fed run through the sequential mining step. build compiles the configuration and
 * either restores a one-run miner or creates a new one; the constructor binds a MiningStep and a
 * RecordAssembler to them and starts run 0 on a windowless item. Whole records are parsed here and
 * handed to the step, while lines go to the assembler, which hands each record it completes to the
 * same step. Records, lines and unparsed counts are split between counters_ and the assembler and
 * are added together only in result(); settled() prepares the miner before matching or freezing,
 * and learning then continues on the settled miner.
 */
#include "engine/incremental.hpp"

#include "engine/state.hpp"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "core/freeze.hpp"
#include "core/miner/matching.hpp"
#include "core/utf8.hpp"
#include "io/lines.hpp"

namespace tessera {
namespace {

// The template text a caller sees: the tokens joined by spaces, decoded.
std::string template_text(const Miner& miner, TemplateId id) {
  // Reads the template that `id` is reported as, in line with the reported_id key that
  // match_records deduplicates on.
  return utf8_lossy(miner.reported(id).tokens.joined());
}

}  // namespace

Result<std::unique_ptr<IncrementalMiner>> IncrementalMiner::build(const LogFormatSpec& format,
                                                                   const std::vector<MaskRule>& masks,
                                                                   const MiningSettings& mining, OnFull on_full,
                                                                   std::optional<MinerSnapshot> loaded) {
  TESSERA_TRY_ASSIGN(CompiledConfig config, compile_config(format, masks, mining, on_full));
  std::unique_ptr<Miner> miner;
  if (loaded) {
    // The snapshot is restored for exactly one run; its errors are returned as they stand.
    TESSERA_TRY_ASSIGN(miner, restore_state(std::move(*loaded), config.params, 1));
  } else {
    miner = std::make_unique<Miner>(config.params, 1);
  }
  return std::unique_ptr<IncrementalMiner>(new IncrementalMiner(std::move(config), std::move(miner)));
}

// step_ takes config_ and *miner_, so both must stay declared before step_ for the initialisation
// order to hand it built members.
IncrementalMiner::IncrementalMiner(CompiledConfig config, std::unique_ptr<Miner> miner)
    : config_(std::move(config)),
      miner_(std::move(miner)),
      step_(config_, *miner_),
      assembler_(config_.format),
      started_(monotonic_seconds()) {
  // One run without a window: the step counts records and tz_aware and mines.
  step_.start_item(0, TimeWindow{}, counters_);
}

RecordText IncrementalMiner::whole_record(std::string_view text) const {
  // find returns npos without a line feed, and min clamps it: "a\nb" gives first = 1, "ab" gives
  // 2.
  const size_t first = config_.format.multiline() ? std::min(text.size(), text.find('\n')) : text.size();
  return RecordText{text, first};
}

bool IncrementalMiner::mine_record(std::string_view text) {
  ParsedRecord parsed;
  if (!parse_record(config_.format, whole_record(text), scratch_, parsed)) {
    // Only the unparsed counter moves; the record counter is left to the step.
    ++counters_.unparsed;
    return false;
  }
  step_.record(parsed);
  return true;
}

uint64_t IncrementalMiner::add_records(std::span<const std::string_view> records) {
  uint64_t mined = 0;
  for (std::string_view record : records) {
    // The cut comes before counting, so line feeds past kMaxRecord count neither as lines nor as
    // bytes; "a\nb\nc" counts 3 lines.
    const std::string_view kept = record.substr(0, kMaxRecord);
    counters_.lines += static_cast<uint64_t>(std::count(kept.begin(), kept.end(), '\n')) + 1;
    bytes_ += kept.size();
    // A blank record still counts its lines and bytes but is never parsed.
    if (is_blank(kept)) continue;
    // The bool adds 1 when the record was parsed and mined, else 0.
    mined += mine_record(kept);
  }
  return mined;
}

uint64_t IncrementalMiner::add_lines(std::span<const std::string_view> lines) {
  // The step counts records into counters_ through the pointer set in the constructor, so the
  // difference is the number of records completed in this call.
  const uint64_t before = counters_.records;
  for (std::string_view line : lines) {
    // Bytes are counted before stripping, so the terminators are included.
    bytes_ += line.size();
    // The line feed comes off first, then the carriage return, so "x\r\n" ends as "x".
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The cut to kMaxLine comes after stripping the terminators.
    assembler_.push(line.substr(0, kMaxLine), step_);
  }
  return counters_.records - before;
}

uint64_t IncrementalMiner::flush() {
  const uint64_t before = counters_.records;
  assembler_.finish(step_);
  return counters_.records - before;
}

BatchMatch IncrementalMiner::match_records(std::span<const std::string_view> records, bool exact) {
  BatchMatch out;
  out.indexes.resize(records.size());
  absl::flat_hash_map<TemplateId, size_t> seen;  // template -> position in hits
  // settled() changes the miner, so matching sees split variants and linked runs, and later
  // learning starts from them.
  settled();
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view text = records[i].substr(0, kMaxRecord);
    if (is_blank(text)) continue;
    ParsedRecord parsed;
    // Blank and unparsed records leave their index empty.
    if (!parse_record(config_.format, whole_record(text), scratch_, parsed)) continue;
    config_.masker.mask(parsed.message, masked_);
    config_.tokenizer.tokenize(masked_, tokens_);
    const MatchOutcome m = match(*miner_, tokens_, exact);
    if (!m.matched) continue;
    // Keying by reported_id makes templates that are reported as one share a single hit.
    const auto [it, added] = seen.try_emplace(miner_->reported_id(m.id), out.hits.size());
    if (added) {
      std::string text_of = template_text(*miner_, m.id);
      out.hits.push_back({template_id(text_of), std::move(text_of)});
    }
    out.indexes[i] = it->second;
  }
  return out;
}

std::vector<std::string> IncrementalMiner::new_templates() {
  // The miner's watermark follows evictions: templates already reported keep
  // counting as reported after the table is compacted, so a template created right
  // after an eviction is still returned.
  std::vector<std::string> texts;
  for (TemplateId id : miner_->new_templates()) texts.push_back(template_text(*miner_, id));
  return texts;
}

const Miner& IncrementalMiner::settled() {
  miner_->split_variants();
  miner_->merge_runs();
  return *miner_;
}

EngineResult IncrementalMiner::result() {
  settled();
  EngineResult result;
  // Templates known only from a restored miner have no record in this run.
  for (FrozenTemplate& t : freeze_miner(*miner_))
    if (t.runs[0].count != 0) result.templates.push_back(std::move(t));
  // add_lines counts its lines and unparsed records in the assembler and add_records counts them
  // in counters_, so the run summary adds both.
  RunSummary run(counters_);
  run.lines += assembler_.counters().lines;
  run.unparsed += assembler_.counters().unparsed;
  run.files = 1;
  run.bytes = bytes_;
  run.decompressed_bytes = bytes_;
  run.overflowed = miner_->overflowed()[0];
  run.evicted = miner_->evicted()[0];
  result.runs.push_back(run);
  result.info.strategy = "sequential";
  result.info.threads = 1;
  result.info.chunks = 0;
  result.info.wall_total_s = monotonic_seconds() - started_;
  return result;
}

}  // namespace tessera
