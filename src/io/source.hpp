// Sources: what a path of a run names and how its bytes are read. A path is probed
// once (its kind by magic bytes, its size as the file system reports it), then
// opened as a ByteSource that yields the decoded stream: plain bytes from an
// offset, gzip members inflated one after the other, zstd frames decoded as one
// stream, or the process's standard input.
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
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tessera {

enum class SourceKind { Plain, Gzip, Zstd, Stdin };

struct SourceProbe {
  SourceKind kind = SourceKind::Plain;
  // Bytes on disk: 0 for standard input, the compressed size for gzip and zstd.
  uint64_t size = 0;
};

// "-" is standard input (nothing is opened); anything else is opened, measured
// and its first four bytes inspected. A directory, a missing or unreadable file
// fails here.
Result<SourceProbe> probe_source(const std::string& path);

// A stream of decoded bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one byte into [buf, buf + cap) and returns the count, or 0 at
  // the end of the stream. `cap` must be positive. Reads interrupted by a signal
  // are retried inside.
  virtual Result<size_t> read(char* buf, size_t cap) = 0;
};

// Opens `path` as `kind`. `offset` is honoured by Plain sources only (the stream
// then starts at that byte); compressed sources and standard input always start
// at 0. Closes what it opened on every path out.
Result<std::unique_ptr<ByteSource>> open_source(const std::string& path, SourceKind kind,
                                                uint64_t offset = 0);

// A source over bytes the caller keeps alive for the source's life, starting at
// `offset` (clamped to the size). Never fails.
std::unique_ptr<ByteSource> memory_source(std::string_view bytes, uint64_t offset = 0);

// The message of an operating-system error number: "{description} (os error {n})".
std::string os_error_text(int errnum);

}  // namespace tessera
