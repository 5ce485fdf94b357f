// Assignment: the template of every record of one or more runs, against a saved
// state and without learning, delivered in input order as batches of rows (the
// record's input, line, offset, time, level, template and, when asked, message).
//
// The rows are what the counting pass of match_state counts: a record that fits no
// template is given the all-"<*>" template of its token count, as freezing a counting
// pass names it, so rows grouped by template give match_state's counts.
//
// With the sequential strategy the items are read one after the other on the calling
// thread, and memory holds one batch and the reader's buffers, whatever the input size.
// With "chunked" or "adaptive", large plain files are cut into ranges that worker
// threads read into rows of their own; the calling thread delivers them strictly in
// plan order, so the rows and their order are the sequential strategy's whatever the
// thread count. A record's line number is the count of lines that the items before it
// in its file counted, plus its index in its own item. Memory then holds the rows of at
// most 2 x threads items (each at most chunk_bytes of input) besides one batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/miner/snapshot.hpp"
#include "engine/request.hpp"
#include "engine/result.hpp"
#include "io/progress.hpp"

namespace tessera {

// The rows of one batch, column by column; row i of every column is one record.
struct AssignBatch {
  std::vector<uint32_t> input;    // index of the record's input in the request's runs, run by run
  std::vector<uint32_t> run;
  std::vector<uint64_t> line;     // from 1, in its file
  std::vector<uint64_t> offset;   // of its first line, in the decoded stream
  std::vector<int64_t> time;      // microseconds; 0 where has_time is 0
  std::vector<uint8_t> has_time;
  std::vector<int8_t> level;      // 0 to 5, -1 for none
  std::vector<uint32_t> template_index;  // into the template dictionary
  // With messages: the messages (valid UTF-8, U+FFFD for invalid bytes) one after
  // the other, and where each ends.
  std::string messages;
  std::vector<uint64_t> message_ends;
  // With parameters: whether the record's message fits its template's constant tokens
  // (1) or not (0: the record joined by similarity and has no parameters); the
  // parameters of all rows one after the other (param_ends: where each row's end),
  // each its template position, its rule (0 for a wildcard, i + 1 for mask rule i) and
  // its value (valid UTF-8), the values one after the other.
  std::vector<uint8_t> fits;
  std::vector<uint64_t> param_ends;
  std::vector<uint32_t> param_position;
  std::vector<uint32_t> param_rule;
  std::string param_values;
  std::vector<uint64_t> param_value_ends;

  size_t size() const { return line.size(); }
  void clear();
};

// The template dictionary grows as rows name new templates; each batch comes with the
// entries added since the previous one.
struct TemplateEntry {
  std::string id;    // 16 lowercase hexadecimal digits, as the result's ids
  std::string text;  // valid UTF-8
};

// Receives the batches in input order. Returns false to stop the assignment, which
// then ends with the Cancelled error.
class BatchConsumer {
 public:
  virtual ~BatchConsumer() = default;
  virtual bool take(const AssignBatch& batch, const std::vector<TemplateEntry>& new_templates) = 0;
};

struct AssignOptions {
  bool exact = false;
  bool messages = false;
  bool parameters = false;
  size_t batch_rows = 65536;  // at least 1
};

// The per-run counters of the records read (as match_state's `runs` counts them).
struct AssignSummary {
  std::vector<RunCounters> counters;
};

// Assigns every record of the request's runs (windows applied as match_state applies
// them) to the templates of `loaded`. Errors: those of match_state, and Cancelled
// when the consumer stops or progress says so.
Result<AssignSummary> assign_records(const MineRequest& request, MinerSnapshot loaded, const AssignOptions& options,
                                     BatchConsumer& consumer, ProgressSink* progress);

}  // namespace tessera
