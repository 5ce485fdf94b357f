#include "io/state/state_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace tessera {
namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Closes a descriptor on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns the error number of a failed close, or 0.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Reads at most `cap` bytes of `fd` into `out`.
int read_capped(int fd, uint64_t cap, std::string& out) {
  // A regular file is read into a buffer of its size plus one byte (to see the end, or
  // growth) in one go; anything else grows by doubling.
  struct stat st;
  size_t first = 65536;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) first = static_cast<size_t>(st.st_size) + 1;
  size_t size = 0;
  while (size < cap) {
    if (out.size() == size) out.resize(std::min<uint64_t>(cap, size == 0 ? first : size * 2));
    const ssize_t n = ::read(fd, out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  out.resize(size);
  return 0;
}

// Inflates the gzip members of `in`, keeping at most `cap` output bytes.
Result<std::string> gunzip(std::string_view in, uint64_t cap, const std::string& path) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return EngineError::state(state_read(path, "cannot start the gzip decoder"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::string out;
  constexpr size_t kInput = 32768;
  size_t used = 0;  // input bytes handed to the decoder
  size_t size = 0;
  for (;;) {
    if (z.avail_in == 0 && used < in.size()) {
      const size_t n = std::min(kInput, in.size() - used);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
      z.avail_in = static_cast<uInt>(n);
      used += n;
    }
    if (size == out.size()) {
      if (out.size() > cap) break;
      out.resize(std::min<uint64_t>(cap + 1, std::max<size_t>(out.size() * 2, 1 << 20)));
    }
    z.next_out = reinterpret_cast<Bytef*>(out.data() + size);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - size, UINT32_MAX));
    const uInt before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    size += before - z.avail_out;
    if (rc == Z_STREAM_END) {
      // Another member may follow, as gzip itself allows.
      if (z.avail_in == 0 && used == in.size()) break;
      if (inflateReset(&z) != Z_OK) return EngineError::state(state_read(path, "cannot restart the gzip decoder"));
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      if (z.avail_in == 0 && used == in.size())
        return EngineError::state(state_read(path, "the gzip stream is truncated"));
      continue;
    }
    if (rc != Z_OK) {
      const std::string msg = z.msg ? z.msg : "corrupt gzip data";
      return EngineError::state(state_read(path, "invalid gzip data: " + msg));
    }
    if (size > cap) break;
  }
  out.resize(size);
  return out;
}

std::string gzip(std::string_view image) {
  z_stream z{};
  // Level 6, the gzip wrapper with a header of fixed bytes: no name, time 0, OS unknown.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  gz_header h{};
  h.os = 255;
  deflateSetHeader(&z, &h);
  std::string out;
  out.resize(deflateBound(&z, image.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(image.data()));
  size_t in_left = image.size();
  size_t size = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && in_left > 0) {
      const size_t n = std::min<size_t>(in_left, UINT32_MAX);
      z.avail_in = static_cast<uInt>(n);
      in_left -= n;
    }
    if (size == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + size);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - size, UINT32_MAX));
    const uInt before = z.avail_out;
    rc = deflate(&z, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    size += before - z.avail_out;
  }
  deflateEnd(&z);
  out.resize(size);
  return out;
}

// Creates the temporary file exclusively; a stale one of the same name (left by a
// crashed process that had our pid) is removed and the creation tried once more.
Result<int> create_temporary(const std::string& temp, const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err == EEXIST && attempt == 0 && ::unlink(temp.c_str()) == 0) continue;
    return EngineError::state(state_write(path, os_error(err)));
  }
}

// The directory holding `path`, for flushing the rename.
std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool gzip_by_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'g' || ext[0] == 'G') && (ext[1] == 'z' || ext[1] == 'Z');
}

std::string temporary_name(const std::string& path) {
  return path + "." + std::to_string(static_cast<long long>(::getpid())) + ".part";
}

Result<LoadedState> decode_state(std::string_view bytes, const StateLimits& limits, const std::string& path) {
  const uint64_t cap = limits.file_bytes;
  std::string inflated;
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0x1F && static_cast<uint8_t>(bytes[1]) == 0x8B) {
    if (bytes.size() > cap)
      return EngineError::state(state_over_limit("a file of more than " + std::to_string(cap) + " bytes"));
    TESSERA_TRY_ASSIGN(inflated, gunzip(bytes, cap, path));
    if (inflated.size() > cap)
      return EngineError::state(
          state_over_limit(std::to_string(inflated.size()) + " bytes, at most " + std::to_string(cap)));
    bytes = inflated;
  } else if (bytes.size() > cap) {
    return EngineError::state(state_over_limit(std::to_string(bytes.size()) + " bytes, at most " + std::to_string(cap)));
  }
  if (bytes.size() >= 8 && bytes.substr(0, 8) == kBinaryMagic) return read_binary_state(bytes, limits);
  if (!bytes.empty() && bytes[0] == '{') return read_json_state(bytes, limits);
  return EngineError::state(state_not_state());
}

Result<LoadedState> read_state_file(const std::string& path, const StateLimits& limits) {
  std::string bytes;
  {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return EngineError::state(state_read(path, os_error(errno)));
    if (const int err = read_capped(fd.get(), limits.file_bytes + 1, bytes))
      return EngineError::state(state_read(path, os_error(err)));
  }
  return decode_state(bytes, limits, path);
}

Status check_compatible(const StateHeader& header, std::string_view config_hash) {
  if (header.algo_version != kStateAlgoVersion)
    return EngineError::state({StateError::Kind::Incompatible,
                               "the state was mined with algorithm version " + std::to_string(header.algo_version) +
                                   ", this tessera uses " + std::to_string(kStateAlgoVersion)});
  if (header.config_hash != config_hash)
    return EngineError::state({StateError::Kind::Incompatible,
                               "the state was mined with other masks or parameters (fingerprint " +
                                   header.config_hash + ", now " + std::string(config_hash) + ")"});
  return {};
}

Status probe_save(const std::string& path) {
  const std::string temp = temporary_name(path);
  TESSERA_TRY_ASSIGN(const int raw, create_temporary(temp, path));
  Fd fd(raw);
  fd.close();
  if (::unlink(temp.c_str()) != 0) return EngineError::state(state_write(path, os_error(errno)));
  return {};
}

Status write_state_file(const std::string& path, const MinerSnapshot& snapshot, const StateHeader& header,
                        StateFormat format) {
  std::string image;
  if (format == StateFormat::Binary) {
    write_binary_state(snapshot, header, image);
  } else {
    write_json_state(snapshot, header, image);
  }
  if (gzip_by_name(path)) image = gzip(image);

  const std::string temp = temporary_name(path);
  TESSERA_TRY_ASSIGN(const int raw, create_temporary(temp, path));
  Fd fd(raw);
  auto fail = [&](int err) -> Status {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    return EngineError::state(state_write(path, err ? os_error(err) : "failed to write whole buffer"));
  };
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::write(fd.get(), image.data() + done, image.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(0);
    done += static_cast<size_t>(n);
  }
  // The data must be on stable storage before the rename makes it the target, or a
  // crash of the machine could leave an empty or partial target behind.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (const int err = fd.close()) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  // And the rename itself, recorded in the directory.
  const std::string dir = directory_of(path);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    // Some file systems cannot flush a directory; the file itself is on disk then.
    if (rc != 0 && err != EINVAL && err != EROFS) return EngineError::state(state_write(path, os_error(err)));
  }
  return {};
}

}  // namespace tessera
