// IncrementalMiner: the single-run case of mining, fed by the caller in batches
// instead of read from files (the engine behind NativeMiner). One run, no time
// windows, no chunking, no value statistics: records are parsed with the compiled
// format, then mined by the sequential strategy's per-record step, so a record
// mined here and one read from a file take the same path.
//
// Records handed in whole (add_records, match_records) keep at most kMaxRecord
// bytes; lines (add_lines) keep at most kMaxLine bytes, as the line reader does, and
// are assembled into records by a RecordAssembler whose open record stays between
// calls.
//
// Thread-safety: none. One caller at a time (NativeMiner serialises its calls on a
// mutex); the object may move between threads between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/miner/model.hpp"
#include "core/miner/snapshot.hpp"
#include "engine/config.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "engine/sequential.hpp"
#include "io/assembly.hpp"

namespace tessera {

// What match_records found: the distinct templates hit, in the order of their first
// hit, and for every record the position of its template among them.
struct BatchMatch {
  struct Hit {
    std::string id;    // the template's stable id (as in a result)
    std::string text;  // its tokens joined by spaces, decoded as UTF-8 with U+FFFD
  };
  std::vector<Hit> hits;
  std::vector<std::optional<size_t>> indexes;  // none: blank, unparsed or no fit
};

class IncrementalMiner {
 public:
  // Compiles the configuration (the errors of compile_config, in its order) and
  // starts mining into the miner restored from `loaded` for one run when given (the
  // errors of restore_state), else into a new miner.
  static Result<std::unique_ptr<IncrementalMiner>> build(const LogFormatSpec& format,
                                                          const std::vector<MaskRule>& masks,
                                                          const MiningSettings& mining, OnFull on_full,
                                                          std::optional<MinerSnapshot> loaded = std::nullopt);

  IncrementalMiner(const IncrementalMiner&) = delete;
  IncrementalMiner& operator=(const IncrementalMiner&) = delete;

  // Mines complete records, one text per record. Each counts its line feeds + 1 as
  // lines and its kept bytes; a blank one is not a record. When the format is
  // multi-line the first line ends at the first line feed, else the whole text is the
  // first line. Returns how many were mined (parsed and added).
  uint64_t add_records(std::span<const std::string_view> records);

  // Mines physical lines: each counts all its bytes, loses one trailing line feed and
  // then one carriage return, and goes to the assembler. Returns how many records
  // were completed and mined during this call.
  uint64_t add_lines(std::span<const std::string_view> lines);

  // Mines the record still open in the assembler, if any; returns 0 or 1.
  uint64_t flush();

  // Assigns complete records (cut as in add_records) to the miner's templates
  // without learning and without counting, once the miner is settled().
  BatchMatch match_records(std::span<const std::string_view> records, bool exact);

  // Texts of the templates created since the previous call, in creation order.
  std::vector<std::string> new_templates();

  // The templates with a record in this run, frozen from a copy of the miner, and
  // the run's counters, in the layout of a one-run `mine` with the sequential
  // strategy; wall_total_s counts from construction.
  EngineResult result();

  const Miner& miner() const { return *miner_; }
  // The miner with its few-constant word positions split (Miner::split_variants) and
  // the forms of a run of "<*>" linked (Miner::merge_runs), as matching, results and
  // saved states see it; learning goes on from there.
  const Miner& settled();

 private:
  IncrementalMiner(CompiledConfig config, std::unique_ptr<Miner> miner);

  // A complete record: its first line, parsed and mined; false when unparsed.
  bool mine_record(std::string_view text);
  RecordText whole_record(std::string_view text) const;

  CompiledConfig config_;
  std::unique_ptr<Miner> miner_;
  MiningStep step_;
  RecordAssembler assembler_;  // counts the lines and unparsed records of add_lines
  ParseScratch scratch_;
  RunCounters counters_;       // records and tz_aware of every call; lines and unparsed of add_records
  uint64_t bytes_ = 0;
  double started_;
  std::string masked_;  // match_records' reused buffers
  TokenizedText tokens_;
};

}  // namespace tessera
