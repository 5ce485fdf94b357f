// Sources: probing by magic bytes and the decoders of a byte stream. The gzip,
// zstd, xz and bzip2 sources decode straight into the caller's buffer (the line
// reader's free space), so decompressed bytes are written once.
#include "io/source.hpp"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessera {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<Fd> open_read(const std::string& path) {
  // A C path ends at its first NUL: a longer name would open another file than the
  // one the messages name.
  if (path.find('\0') != std::string::npos) return EngineError::source(path, "embedded null byte");
  int fd;
  // Without O_NONBLOCK, opening a FIFO waits for a writer, beyond the reach of
  // cancellation; stream reads wait in poll() instead (RawInput).
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return EngineError::source(path, os_error_text(errno));
  return Fd(fd);
}

// One read(2), retried on EINTR.
Result<size_t> read_fd(int fd, const std::string& path, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return EngineError::source(path, os_error_text(errno));
  }
}

bool is_stream(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// The undecoded bytes of a source: a descriptor, possibly preceded by bytes
// already read from it to recognise its compression. A stream (pipe, FIFO,
// terminal, device, socket) is waited on with poll() in steps of kCancelInterval,
// asking `cancel` between steps; a regular file is read directly.
class RawInput {
 public:
  // `owner` holds the descriptor when it must be closed (not for standard input,
  // which is borrowed).
  RawInput(std::string path, int fd, Fd owner, bool stream, CancelCheck* cancel)
      : path_(std::move(path)), fd_(fd), owner_(std::move(owner)), stream_(stream), cancel_(cancel) {}

  const std::string& path() const { return path_; }

  // Reads until `want` bytes are buffered ahead of the descriptor or the input
  // ends; returns them (fewer at the end).
  Result<std::string_view> peek(size_t want) {
    while (prefix_.size() < want) {
      char b[8];
      TESSERA_TRY_ASSIGN(size_t n, read_raw(b, std::min(sizeof b, want - prefix_.size())));
      if (n == 0) break;
      prefix_.append(b, n);
    }
    return std::string_view(prefix_);
  }

  // Reads at least one byte, or 0 at the end of the input.
  Result<size_t> read(char* buf, size_t cap) {
    if (used_ < prefix_.size()) {
      size_t n = std::min(cap, prefix_.size() - used_);
      std::memcpy(buf, prefix_.data() + used_, n);
      used_ += n;
      consumed_ += n;
      return n;
    }
    TESSERA_TRY_ASSIGN(size_t n, read_raw(buf, cap));
    consumed_ += n;
    return n;
  }

  // Bytes handed out by read() so far.
  uint64_t consumed() const { return consumed_; }

 private:
  Result<size_t> read_raw(char* buf, size_t cap) {
    if (!stream_) return read_fd(fd_, path_, buf, cap);
    const bool asking = cancel_ && cancel_->active();
    for (;;) {
      // Wait until a read cannot block: data, or the writer's end (a FIFO that
      // never had a writer is not at its end: it waits for one).
      if (asking) TESSERA_TRY(cancel_->tick());
      struct pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, asking ? static_cast<int>(kCancelInterval.count()) : -1);
      if (rc < 0 && errno != EINTR) return EngineError::source(path_, os_error_text(errno));
      if (rc <= 0) continue;
      ssize_t n = ::read(fd_, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return EngineError::source(path_, os_error_text(errno));
    }
  }

  std::string path_;
  int fd_;
  Fd owner_;
  bool stream_;
  CancelCheck* cancel_;
  std::string prefix_;
  size_t used_ = 0;
  uint64_t consumed_ = 0;
};

class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(RawInput in) : in_(std::move(in)) {}
  Result<size_t> read(char* buf, size_t cap) override { return in_.read(buf, cap); }

 private:
  RawInput in_;
};

// Gzip: concatenated RFC 1952 members through zlib's inflate with header and
// trailer checks (CRC-32 and length). zlib keeps a fixed 32 KiB window, so memory
// is bounded whatever the input.
class GzipSource final : public ByteSource {
 public:
  static constexpr size_t kInput = size_t{1} << 20;

  explicit GzipSource(RawInput raw) : raw_(std::move(raw)), path_(raw_.path()), in_(kInput) {}
  std::optional<uint64_t> input_consumed() const override { return raw_.consumed(); }
  ~GzipSource() override {
    if (init_) inflateEnd(&z_);
  }

  Status init() {
    std::memset(&z_, 0, sizeof z_);
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return EngineError::source(path_, "cannot start the gzip decoder");
    init_ = true;
    return {};
  }

  Result<size_t> read(char* buf, size_t cap) override {
    // zlib counts in uInt; a larger request is simply served in part.
    const uInt want = static_cast<uInt>(std::min<size_t>(cap, UINT32_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = want;
    // Until some output is produced: a member may end without output, and the next
    // member's header may need more input.
    while (z_.avail_out == want) {
      if (z_.avail_in == 0 && !eof_) {
        TESSERA_TRY_ASSIGN(size_t n, raw_.read(in_.data(), in_.size()));
        if (n == 0) {
          eof_ = true;
        } else {
          z_.next_in = reinterpret_cast<Bytef*>(in_.data());
          z_.avail_in = static_cast<uInt>(n);
        }
      }
      if (z_.avail_in == 0 && eof_) {
        // The stream may end only between members.
        if (in_member_) return EngineError::source(path_, "incomplete deflate stream");
        break;
      }
      if (!in_member_) {
        // More input after a finished member: the next member starts here.
        if (inflateReset(&z_) != Z_OK) return EngineError::source(path_, "corrupt deflate stream");
        in_member_ = true;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        in_member_ = false;
      } else if (rc == Z_BUF_ERROR) {
        // No progress without more input (read above on the next turn).
        if (z_.avail_in != 0) return EngineError::source(path_, "corrupt deflate stream");
      } else if (rc != Z_OK) {
        return EngineError::source(path_, error_text(rc));
      }
    }
    return static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - buf);
  }

 private:
  std::string error_text(int rc) const {
    if (rc == Z_MEM_ERROR) return "out of memory in the gzip decoder";
    std::string_view msg = z_.msg ? z_.msg : "";
    if (msg == "incorrect data check" || msg == "incorrect length check")
      return "corrupt gzip stream does not have a matching checksum";
    if (msg == "incorrect header check" || msg == "unknown compression method" ||
        msg == "unknown header flags set" || msg == "header crc mismatch" || msg == "invalid window size")
      return "invalid gzip header";
    return "corrupt deflate stream";
  }

  RawInput raw_;
  const std::string& path_;
  std::vector<char> in_;
  z_stream z_;
  bool init_ = false;
  bool eof_ = false;
  bool in_member_ = false;
};

// Zstd: consecutive frames decoded as one stream with the streaming API. The
// library's default window limit bounds memory (frames needing more are refused
// with the library's own error).
class ZstdSource final : public ByteSource {
 public:
  explicit ZstdSource(RawInput raw) : raw_(std::move(raw)), path_(raw_.path()), in_(ZSTD_DStreamInSize()) {}
  std::optional<uint64_t> input_consumed() const override { return raw_.consumed(); }
  ~ZstdSource() override { ZSTD_freeDCtx(ctx_); }

  Status init() {
    ctx_ = ZSTD_createDCtx();
    if (ctx_ == nullptr) return EngineError::source(path_, "cannot start the zstd decoder");
    return {};
  }

  Result<size_t> read(char* buf, size_t cap) override {
    ZSTD_outBuffer out{buf, cap, 0};
    for (;;) {
      if (input_.pos == input_.size && !eof_ && !pending_) {
        TESSERA_TRY_ASSIGN(size_t n, raw_.read(in_.data(), in_.size()));
        if (n == 0) eof_ = true;
        input_ = ZSTD_inBuffer{in_.data(), n, 0};
      }
      if (input_.pos == input_.size && eof_ && !pending_) {
        // The stream may end only between frames.
        if (in_frame_) return EngineError::source(path_, "incomplete frame");
        return size_t{0};
      }
      size_t rc = ZSTD_decompressStream(ctx_, &out, &input_);
      if (ZSTD_isError(rc)) return EngineError::source(path_, ZSTD_getErrorName(rc));
      // 0: a frame ended and all of it has been flushed.
      in_frame_ = rc != 0;
      // A full output buffer may hold back decoded bytes: the next call flushes
      // them before reading more input.
      pending_ = out.pos == out.size;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  RawInput raw_;
  const std::string& path_;
  std::vector<char> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  ZSTD_DCtx* ctx_ = nullptr;
  bool eof_ = false;
  bool in_frame_ = false;
  bool pending_ = false;
};

// Xz: concatenated .xz streams (and the stream padding between them) through
// liblzma. The decoder's memory limit bounds what a hostile header can ask for;
// xz -9 needs about 65 MiB.
class XzSource final : public ByteSource {
 public:
  static constexpr size_t kInput = size_t{1} << 20;
  static constexpr uint64_t kMemoryLimit = uint64_t{256} << 20;

  explicit XzSource(RawInput raw) : raw_(std::move(raw)), path_(raw_.path()), in_(kInput) {}
  std::optional<uint64_t> input_consumed() const override { return raw_.consumed(); }
  ~XzSource() override { lzma_end(&z_); }

  Status init() {
    if (lzma_stream_decoder(&z_, kMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
      return EngineError::source(path_, "cannot start the xz decoder");
    return {};
  }

  Result<size_t> read(char* buf, size_t cap) override {
    if (done_) return size_t{0};
    z_.next_out = reinterpret_cast<uint8_t*>(buf);
    z_.avail_out = cap;
    while (z_.avail_out == cap) {
      if (z_.avail_in == 0 && !eof_) {
        TESSERA_TRY_ASSIGN(size_t n, raw_.read(in_.data(), in_.size()));
        if (n == 0) eof_ = true;
        z_.next_in = reinterpret_cast<const uint8_t*>(in_.data());
        z_.avail_in = n;
      }
      // With concatenated streams the decoder ends only when told the input has.
      lzma_ret rc = lzma_code(&z_, eof_ ? LZMA_FINISH : LZMA_RUN);
      if (rc == LZMA_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc == LZMA_BUF_ERROR && eof_) return EngineError::source(path_, "incomplete xz stream");
      if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) return EngineError::source(path_, error_text(rc));
    }
    return cap - z_.avail_out;
  }

 private:
  static const char* error_text(lzma_ret rc) {
    switch (rc) {
      case LZMA_MEM_ERROR: return "out of memory in the xz decoder";
      case LZMA_MEMLIMIT_ERROR: return "xz stream needs more than 256 MiB to decode";
      case LZMA_FORMAT_ERROR: return "invalid xz header";
      case LZMA_OPTIONS_ERROR: return "unsupported xz options";
      default: return "corrupt xz stream";
    }
  }

  RawInput raw_;
  const std::string& path_;
  std::vector<char> in_;
  lzma_stream z_ = LZMA_STREAM_INIT;
  bool eof_ = false;
  bool done_ = false;
};

// Bzip2: concatenated .bz2 streams (as parallel compressors write them), each
// checked by libbz2 against its block and stream CRCs. Memory is bounded by the
// block size of the header (at most 900 kB blocks).
class Bzip2Source final : public ByteSource {
 public:
  static constexpr size_t kInput = size_t{1} << 20;

  explicit Bzip2Source(RawInput raw) : raw_(std::move(raw)), path_(raw_.path()), in_(kInput) {}
  std::optional<uint64_t> input_consumed() const override { return raw_.consumed(); }
  ~Bzip2Source() override {
    if (in_stream_) BZ2_bzDecompressEnd(&z_);
  }

  Status init() {
    std::memset(&z_, 0, sizeof z_);
    return {};
  }

  Result<size_t> read(char* buf, size_t cap) override {
    // libbz2 counts in unsigned int; a larger request is simply served in part.
    const unsigned want = static_cast<unsigned>(std::min<size_t>(cap, UINT32_MAX));
    z_.next_out = buf;
    z_.avail_out = want;
    while (z_.avail_out == want) {
      if (z_.avail_in == 0 && !eof_) {
        TESSERA_TRY_ASSIGN(size_t n, raw_.read(in_.data(), in_.size()));
        if (n == 0) {
          eof_ = true;
        } else {
          z_.next_in = in_.data();
          z_.avail_in = static_cast<unsigned>(n);
        }
      }
      if (z_.avail_in == 0 && eof_) {
        // The input may end only between streams.
        if (in_stream_ && !at_start_) return EngineError::source(path_, "incomplete bzip2 stream");
        break;
      }
      if (!in_stream_) {
        // More input after a finished stream: the next stream starts here.
        if (BZ2_bzDecompressInit(&z_, 0, 0) != BZ_OK) return EngineError::source(path_, "cannot start the bzip2 decoder");
        in_stream_ = true;
      }
      const unsigned before = z_.avail_in;
      int rc = BZ2_bzDecompress(&z_);
      if (z_.avail_in != before) at_start_ = false;
      if (rc == BZ_STREAM_END) {
        BZ2_bzDecompressEnd(&z_);
        in_stream_ = false;
        at_start_ = true;
      } else if (rc != BZ_OK) {
        return EngineError::source(path_, rc == BZ_DATA_ERROR_MAGIC ? "invalid bzip2 header"
                                          : rc == BZ_MEM_ERROR     ? "out of memory in the bzip2 decoder"
                                                                   : "corrupt bzip2 stream");
      }
    }
    return static_cast<size_t>(z_.next_out - buf);
  }

 private:
  RawInput raw_;
  const std::string& path_;
  std::vector<char> in_;
  bz_stream z_;
  bool eof_ = false;
  bool in_stream_ = false;
  // No byte of the current stream consumed yet.
  bool at_start_ = true;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = std::min(cap, rest_.size());
    std::memcpy(buf, rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// The first bytes that tell a source's kind: enough for the xz magic (6 bytes) and
// for a bzip2 header followed by its first block or end-of-stream magic (10 bytes),
// so that a text file that merely starts with "BZh1" stays plain.
constexpr size_t kMagicBytes = 10;

SourceKind kind_of_magic(std::string_view m) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(m[i]); };
  auto starts = [&](std::string_view magic) { return m.substr(0, magic.size()) == magic; };
  if (m.size() >= 2 && at(0) == 0x1F && at(1) == 0x8B) return SourceKind::Gzip;
  if (m.size() >= 4 && at(0) == 0x28 && at(1) == 0xB5 && at(2) == 0x2F && at(3) == 0xFD) return SourceKind::Zstd;
  if (starts(std::string_view("\xFD" "7zXZ\0", 6))) return SourceKind::Xz;
  if (m.size() >= 10 && starts("BZh") && at(3) >= '1' && at(3) <= '9' &&
      (m.substr(4, 6) == "\x31\x41\x59\x26\x53\x59" || m.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"))
    return SourceKind::Bzip2;
  return SourceKind::Plain;
}

// A decoder for `kind` over `raw`.
Result<std::unique_ptr<ByteSource>> decoder(SourceKind kind, RawInput raw) {
  switch (kind) {
    case SourceKind::Gzip: {
      auto s = std::make_unique<GzipSource>(std::move(raw));
      TESSERA_TRY(s->init());
      return std::unique_ptr<ByteSource>(std::move(s));
    }
    case SourceKind::Zstd: {
      auto s = std::make_unique<ZstdSource>(std::move(raw));
      TESSERA_TRY(s->init());
      return std::unique_ptr<ByteSource>(std::move(s));
    }
    case SourceKind::Xz: {
      auto s = std::make_unique<XzSource>(std::move(raw));
      TESSERA_TRY(s->init());
      return std::unique_ptr<ByteSource>(std::move(s));
    }
    case SourceKind::Bzip2: {
      auto s = std::make_unique<Bzip2Source>(std::move(raw));
      TESSERA_TRY(s->init());
      return std::unique_ptr<ByteSource>(std::move(s));
    }
    default:
      return std::unique_ptr<ByteSource>(new PlainSource(std::move(raw)));
  }
}

// A stream's compression is told by its first bytes, read ahead and then handed
// to the decoder first.
Result<std::unique_ptr<ByteSource>> sniffed(RawInput raw) {
  TESSERA_TRY_ASSIGN(std::string_view magic, raw.peek(kMagicBytes));
  const SourceKind kind = kind_of_magic(magic);  // before `raw` is moved from
  return decoder(kind, std::move(raw));
}

}  // namespace

Result<SourceProbe> probe_source(const std::string& path) {
  if (path == "-") return SourceProbe{SourceKind::Stdin, 0, false};
  if (path.find('\0') != std::string::npos) return EngineError::source(path, "embedded null byte");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return EngineError::source(path, os_error_text(errno));
  if (is_stream(st)) {
    // Not opened: the writer of a FIFO would take a probe's open and close for its
    // reader and write into a pipe without one.
    if (::access(path.c_str(), R_OK) != 0) return EngineError::source(path, os_error_text(errno));
    return SourceProbe{SourceKind::Plain, 0, false};
  }
  TESSERA_TRY_ASSIGN(Fd fd, open_read(path));
  if (::fstat(fd.get(), &st) != 0) return EngineError::source(path, os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return EngineError::source(path, os_error_text(EISDIR));
  char magic[kMagicBytes];
  size_t have = 0;
  while (have < sizeof magic) {
    TESSERA_TRY_ASSIGN(size_t n, read_fd(fd.get(), path, magic + have, sizeof magic - have));
    if (n == 0) break;
    have += n;
  }
  SourceProbe probe{kind_of_magic(std::string_view(magic, have)), static_cast<uint64_t>(st.st_size), true};
  // A regular file holding more bytes than it reports (the files of /proc report
  // 0) is read to its end like a stream.
  probe.sized = have <= probe.size;
  return probe;
}

Result<std::unique_ptr<ByteSource>> open_source(const std::string& path, SourceKind kind, uint64_t offset,
                                                CancelCheck* cancel) {
  if (kind == SourceKind::Stdin) {
    struct stat st;
    const bool stream = ::fstat(STDIN_FILENO, &st) != 0 || is_stream(st);
    return sniffed(RawInput(path, STDIN_FILENO, Fd(), stream, cancel));
  }
  TESSERA_TRY_ASSIGN(Fd fd, open_read(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return EngineError::source(path, os_error_text(errno));
  const bool stream = is_stream(st);
  const int raw = fd.get();
  if (stream) {
    // Probed without reading it: its first bytes tell its compression.
    return sniffed(RawInput(path, raw, std::move(fd), true, cancel));
  }
  if (kind == SourceKind::Plain && offset != 0 && ::lseek(raw, static_cast<off_t>(offset), SEEK_SET) < 0)
    return EngineError::source(path, os_error_text(errno));
  return decoder(kind, RawInput(path, raw, std::move(fd), false, cancel));
}

Result<std::unique_ptr<ByteSource>> open_plain_stream(const std::string& path, CancelCheck* cancel) {
  TESSERA_TRY_ASSIGN(Fd fd, open_read(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return EngineError::source(path, os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return EngineError::source(path, os_error_text(EISDIR));
  const int raw = fd.get();
  return std::unique_ptr<ByteSource>(
      std::make_unique<PlainSource>(RawInput(path, raw, std::move(fd), is_stream(st), cancel)));
}

std::unique_ptr<ByteSource> memory_source(std::string_view bytes, uint64_t offset) {
  bytes.remove_prefix(std::min<uint64_t>(offset, bytes.size()));
  return std::make_unique<MemorySource>(bytes);
}

}  // namespace tessera
