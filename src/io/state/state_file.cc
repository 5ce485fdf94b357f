#include "io/state/state_file.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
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

// Inflates the gzip members of `in` into `out` when it is given, else only counts the
// output; stops once more than `cap` bytes came out. Returns the output size.
Result<uint64_t> inflate_members(std::string_view in, uint64_t cap, const std::string& path, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return EngineError::state(state_read(path, "cannot start the gzip decoder"));
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  // Counting writes into a small scratch buffer over and over; filling writes into
  // `out`, which the caller sized to the counted total (plus one byte to see growth).
  std::string scratch(out ? 0 : 65536, '\0');
  constexpr size_t kInput = 32768;
  size_t used = 0;  // input bytes handed to the decoder
  uint64_t size = 0;
  for (;;) {
    if (z.avail_in == 0 && used < in.size()) {
      const size_t n = std::min(kInput, in.size() - used);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
      z.avail_in = static_cast<uInt>(n);
      used += n;
    }
    if (out && size == out->size()) break;  // more than counted: the caller sees the growth
    char* dst = out ? out->data() + size : scratch.data();
    const size_t room = out ? out->size() - size : scratch.size();
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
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
  return size;
}

// Inflates the gzip members of `in`, keeping at most `cap + 1` output bytes. The output
// is counted first without being kept, so that a stream that inflates beyond the limit
// is refused having cost no more memory than its compressed bytes, and one that fits is
// inflated into a buffer of its exact size.
Result<std::string> gunzip(std::string_view in, uint64_t cap, const std::string& path) {
  TESSERA_TRY_ASSIGN(const uint64_t total, inflate_members(in, cap, path, nullptr));
  if (total > cap)
    return EngineError::state(state_over_limit(std::to_string(cap + 1) + " bytes, at most " + std::to_string(cap)));
  std::string out(total + 1, '\0');
  TESSERA_TRY_ASSIGN(const uint64_t size, inflate_members(in, cap, path, &out));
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
  // Numbered per save, so that two threads of one process never share a name.
  static std::atomic<uint64_t> saves{0};
  return path + "." + std::to_string(static_cast<long long>(::getpid())) + "." +
         std::to_string(saves.fetch_add(1, std::memory_order_relaxed)) + ".part";
}

void remove_stale_temporaries(const std::string& path) {
  const std::string dir = directory_of(path);
  const size_t slash = path.rfind('/');
  const std::string base = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const pid_t self = ::getpid();
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    constexpr std::string_view kPart = ".part";
    if (name.size() <= base.size() + kPart.size() || name.substr(0, base.size()) != base ||
        name.substr(name.size() - kPart.size()) != kPart)
      continue;
    // "{pid}.part" (older builds) or "{pid}.{n}.part".
    const std::string_view middle = name.substr(base.size(), name.size() - base.size() - kPart.size());
    const std::string_view digits = middle.substr(0, middle.find('.'));
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    if (digits.size() < middle.size() &&
        middle.substr(digits.size() + 1).find_first_not_of("0123456789") != std::string_view::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid <= 0 || pid == self || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // The writer is gone from this machine's view; a file still written to by a
    // process of another pid namespace is spared by its recent change time.
    const std::string full = dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kStaleSeconds)
      ::unlink(full.c_str());
  }
  ::closedir(d);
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
    // Opened without blocking, so that a named pipe nobody writes to is an empty read
    // rather than a wait for ever; reads then block as usual while a writer exists.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return EngineError::state(state_read(path, os_error(errno)));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
      return EngineError::state(state_read(path, os_error(errno)));
    if (const int err = read_capped(fd.get(), limits.file_bytes + 1, bytes))
      return EngineError::state(state_read(path, os_error(err)));
    struct stat st;
    if (bytes.empty() && ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode))
      return EngineError::state(state_read(path, "a pipe or device that gave no data"));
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

namespace {

// The file a save to `path` replaces: the end of its chain of symbolic links, so that a
// link keeps pointing at the state rather than being replaced by a file. A link that
// names a missing file is followed all the same; a loop is left to the rename to report.
std::string save_target(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0 || static_cast<size_t>(n) >= link.size()) return target;
    link.resize(static_cast<size_t>(n));
    target = link.front() == '/' || target.find('/') == std::string::npos ? link : directory_of(target) + "/" + link;
  }
  return target;
}

// A directory cannot be replaced by a state: refused before any work, with the error a
// rename over it would give.
Status refuse_directory(const std::string& target, const std::string& path) {
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return EngineError::state(state_write(path, os_error(EISDIR)));
  return {};
}

}  // namespace

Status probe_save(const std::string& path) {
  const std::string target = save_target(path);
  TESSERA_TRY(refuse_directory(target, path));
  const std::string temp = temporary_name(target);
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

  const std::string target = save_target(path);
  TESSERA_TRY(refuse_directory(target, path));
  const std::string temp = temporary_name(target);
  TESSERA_TRY_ASSIGN(const int raw, create_temporary(temp, path));
  Fd fd(raw);
  auto fail = [&](int err) -> Status {
    if (fd.get() >= 0) fd.close();
    ::unlink(temp.c_str());
    return EngineError::state(state_write(path, err ? os_error(err) : "failed to write whole buffer"));
  };
  // The state keeps the permissions of the file it replaces.
  struct stat old_file;
  if (::stat(target.c_str(), &old_file) == 0 && S_ISREG(old_file.st_mode) &&
      ::fchmod(fd.get(), old_file.st_mode & 07777) != 0)
    return fail(errno);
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
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  remove_stale_temporaries(target);
  // And the rename itself, recorded in the directory.
  const std::string dir = directory_of(target);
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
