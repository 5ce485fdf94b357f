// Sources: what a path of a run names and how its bytes are read. A path is probed
// once (its kind by magic bytes, its size as the file system reports it), then
// opened as a ByteSource that yields the decoded stream: plain bytes from an
// offset, gzip members inflated one after the other, zstd frames, xz streams or
// bzip2 streams decoded as one stream, or the process's standard input.
//
// Every failure is an EngineError of kind Source carrying the path exactly as the
// caller gave it ("cannot read '{}': {}"), with an operating-system error written as
// "{} (os error {})" or the decoder's own message.
//
// Thread-safety: a ByteSource belongs to one thread; several sources may read the
// same file at once, each with its own descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace tessera {

// Xz: the six bytes FD 37 7A 58 5A 00. Bzip2: "BZh", a block-size digit 1-9 and the
// magic of a first block or of an empty stream's end.
enum class SourceKind { Plain, Gzip, Zstd, Stdin, Xz, Bzip2 };

struct SourceProbe {
  SourceKind kind = SourceKind::Plain;
  // Bytes on disk: 0 for standard input, the compressed size for compressed files.
  uint64_t size = 0;
  // Whether `size` is the length of the stream: true for a regular file, false for
  // standard input, pipes, FIFOs, devices and sockets, and for a regular file that
  // reports a size its bytes exceed (files of /proc report 0). Only a sized source
  // may be taken as empty from its size, or cut into byte ranges.
  bool sized = true;
};

// "-" is standard input (nothing is opened); anything else is opened (without
// waiting for a FIFO's writer), measured and, when it is a regular file, its first
// ten bytes inspected. A stream (pipe, FIFO, device, socket) is not read here, so
// that no byte of it is lost: it probes as Plain, and open_source recognises its
// compression from its first bytes. A directory, a missing or unreadable file, or
// a path holding a NUL byte fails here.
Result<SourceProbe> probe_source(const std::string& path);

// A stream of decoded bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into [buf, buf + cap) and returns the count, or 0 at
  // the end of the stream. `cap` must be positive. Reads interrupted by a signal
  // are retried inside.
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
  // For a decoder: the bytes of its compressed input read so far, so that progress
  // can be told against the size of the file. None for undecoded sources, whose
  // stream offset is their input position.
  virtual std::optional<uint64_t> input_consumed() const { return std::nullopt; }
};

// Opens `path` as `kind`. `offset` is honoured by Plain sources only (the stream
// then starts at that byte); compressed sources and standard input always start
// at 0. Standard input and Plain paths that name streams are decoded by their
// first bytes: compression magic numbers select the decoder as for files.
// Reads of streams wait for input at most kCancelInterval at a time and tick
// `cancel` (may be null; must outlive the source) between waits, so that a silent
// pipe or a FIFO without a writer can be stopped. Closes what it opened on every
// path out.
Result<std::unique_ptr<ByteSource>> open_source(const std::string& path, SourceKind kind,
                                                uint64_t offset = 0, CancelCheck* cancel = nullptr);

// Opens `path` as undecoded bytes from its current start, whatever its first bytes
// are: a stream that holds a stretch of a plain file cut out elsewhere, whose first
// bytes are text, not a magic number. Streams are waited on as by open_source.
Result<std::unique_ptr<ByteSource>> open_plain_stream(const std::string& path, CancelCheck* cancel = nullptr);

// A source over bytes the caller keeps alive for the source's life, starting at
// `offset` (clamped to the size). Never fails.
std::unique_ptr<ByteSource> memory_source(std::string_view bytes, uint64_t offset = 0);

// The message of an operating-system error number: "{description} (os error {n})".
std::string os_error_text(int errnum);

}  // namespace tessera
