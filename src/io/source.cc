// Sources: probing by magic bytes and the four decoders of a byte stream. The
// gzip and zstd sources decode straight into the caller's buffer (the line
// reader's free space), so decompressed bytes are written once.
#include "io/source.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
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
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

class PlainSource final : public ByteSource {
 public:
  // `owner` holds the descriptor when this source must close it (not for
  // standard input, which is borrowed).
  PlainSource(std::string path, int fd, Fd owner) : path_(std::move(path)), fd_(fd), owner_(std::move(owner)) {}
  Result<size_t> read(char* buf, size_t cap) override { return read_fd(fd_, path_, buf, cap); }

 private:
  std::string path_;
  int fd_;
  Fd owner_;
};

// Gzip: concatenated RFC 1952 members through zlib's inflate with header and
// trailer checks (CRC-32 and length). zlib keeps a fixed 32 KiB window, so memory
// is bounded whatever the input.
class GzipSource final : public ByteSource {
 public:
  static constexpr size_t kInput = size_t{1} << 20;

  GzipSource(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)), in_(kInput) {}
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
        TESSERA_TRY_ASSIGN(size_t n, read_fd(fd_.get(), path_, in_.data(), in_.size()));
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

  std::string path_;
  Fd fd_;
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
  ZstdSource(std::string path, Fd fd)
      : path_(std::move(path)), fd_(std::move(fd)), in_(ZSTD_DStreamInSize()) {}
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
        TESSERA_TRY_ASSIGN(size_t n, read_fd(fd_.get(), path_, in_.data(), in_.size()));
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
  std::string path_;
  Fd fd_;
  std::vector<char> in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  ZSTD_DCtx* ctx_ = nullptr;
  bool eof_ = false;
  bool in_frame_ = false;
  bool pending_ = false;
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

}  // namespace

Result<SourceProbe> probe_source(const std::string& path) {
  if (path == "-") return SourceProbe{SourceKind::Stdin, 0};
  TESSERA_TRY_ASSIGN(Fd fd, open_read(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return EngineError::source(path, os_error_text(errno));
  unsigned char magic[4];
  size_t have = 0;
  while (have < sizeof magic) {
    TESSERA_TRY_ASSIGN(size_t n, read_fd(fd.get(), path, reinterpret_cast<char*>(magic) + have,
                                         sizeof magic - have));
    if (n == 0) break;
    have += n;
  }
  SourceProbe probe{SourceKind::Plain, static_cast<uint64_t>(st.st_size)};
  if (have >= 2 && magic[0] == 0x1F && magic[1] == 0x8B)
    probe.kind = SourceKind::Gzip;
  else if (have == 4 && magic[0] == 0x28 && magic[1] == 0xB5 && magic[2] == 0x2F && magic[3] == 0xFD)
    probe.kind = SourceKind::Zstd;
  return probe;
}

Result<std::unique_ptr<ByteSource>> open_source(const std::string& path, SourceKind kind, uint64_t offset) {
  if (kind == SourceKind::Stdin) return std::unique_ptr<ByteSource>(new PlainSource(path, STDIN_FILENO, Fd()));
  TESSERA_TRY_ASSIGN(Fd fd, open_read(path));
  switch (kind) {
    case SourceKind::Plain:
      if (offset != 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return EngineError::source(path, os_error_text(errno));
      {
        int raw = fd.get();
        return std::unique_ptr<ByteSource>(new PlainSource(path, raw, std::move(fd)));
      }
    case SourceKind::Gzip: {
      auto s = std::make_unique<GzipSource>(path, std::move(fd));
      TESSERA_TRY(s->init());
      return std::unique_ptr<ByteSource>(std::move(s));
    }
    case SourceKind::Zstd: {
      auto s = std::make_unique<ZstdSource>(path, std::move(fd));
      TESSERA_TRY(s->init());
      return std::unique_ptr<ByteSource>(std::move(s));
    }
    case SourceKind::Stdin:
      break;
  }
  return EngineError::source(path, "unknown source kind");
}

std::unique_ptr<ByteSource> memory_source(std::string_view bytes, uint64_t offset) {
  bytes.remove_prefix(std::min<uint64_t>(offset, bytes.size()));
  return std::make_unique<MemorySource>(bytes);
}

}  // namespace tessera
