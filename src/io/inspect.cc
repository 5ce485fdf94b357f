/*
 * Summarises an in-memory sample by running it through the same line reading and record assembly
 * as a file, with the Summary sink collecting results. compile_format runs first, and its Format
 * error is returned unchanged. assemble then calls Summary::record once per parsed record, which
 * updates the counts, the level histogram and the earliest and latest times, and copies the first
 * `keep` records. Line and unparsed totals come from the assembly counters after the whole sample
 * has been read.
 */
#include "io/inspect.hpp"

#include <algorithm>

#include "io/assembly.hpp"

namespace tessera {

namespace {

class Summary final : public RecordSink {
 public:
  Summary(SampleReport& report, uint64_t keep, bool multiline)
      : r_(report), keep_(keep), multiline_(multiline) {}

  void record(const ParsedRecord& rec) override {
    ++r_.records;
    if (rec.tz_aware) r_.tz_aware = true;
    if (rec.level)
      ++r_.levels[static_cast<size_t>(*rec.level)];
    else
      ++r_.no_level;
    if (rec.time) {
      r_.first = r_.first ? std::min(*r_.first, *rec.time) : *rec.time;
      r_.last = r_.last ? std::max(*r_.last, *rec.time) : *rec.time;
    }
    // With keep 0, no records are shown, but every record is still counted.
    if (r_.shown.size() < keep_) {
      InspectedRecord& s = r_.shown.emplace_back();
      // The message is copied because rec.message borrows from the record text or the parse
      // scratch, which is reused when the next record is parsed.
      s.message.assign(rec.message);
      s.time = rec.time;
      s.tz_aware = rec.tz_aware;
      s.level = rec.level;
      // For example, a message "a\nb" gives 2 lines. Without multiline the default of 1 is kept.
      if (multiline_) s.lines = 1 + std::count(s.message.begin(), s.message.end(), '\n');
    }
  }

 private:
  SampleReport& r_;
  uint64_t keep_;
  bool multiline_;
};

}  // namespace

Result<SampleReport> inspect_sample(std::string_view sample, const LogFormatSpec& format_spec, uint64_t keep) {
  TESSERA_TRY_ASSIGN(CompiledFormat format, compile_format(format_spec));
  SampleReport report;
  Summary sink(report, keep, format.multiline());
  // A buffer sized to the sample: small samples need not take 4 MiB.
  LineReader reader(memory_source(sample), 0, sample.size() + 1);
  ProgressMeter meter(nullptr, 0);
  TESSERA_TRY_ASSIGN(AssemblyCounters counts, assemble(reader, format, ByteRange{}, false, sink, meter));
  report.lines = counts.lines;
  report.unparsed = counts.unparsed;
  return report;
}

}  // namespace tessera
