// Small helpers of the input tests: temporary files, gzip, zstd, xz and bzip2
// encodings made with the real libraries, and a record sink that keeps what it
// receives.
#pragma once

#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/assembly.hpp"

namespace tessera::testing {

// A file in a fresh temporary directory, removed with the object.
class TempFile {
 public:
  // mkdtemp fills the X's of `tmpl` in place and returns it, so dir_ copies a unique directory
  // name; the file is `name` inside it.
  explicit TempFile(const std::string& bytes, const std::string& name = "input") {
    char tmpl[] = "/tmp/tessera-io-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/" + name;
    write(bytes);
  }
  // rmdir only removes an empty directory, so any other file a test puts under dir() must be
  // removed by that test.
  ~TempFile() {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  // "wb" truncates, so each call replaces the whole content; a test can rewrite the file between
  // reads.
  void write(const std::string& bytes) const {
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
};

// One gzip member of `data`.
inline std::string gzip(const std::string& data) {
  z_stream z{};
  // 16 + MAX_WBITS asks zlib for a gzip header and trailer instead of the zlib wrapper; the level
  // is 6.
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus a margin lets the single Z_FINISH call finish, and the string is then
  // trimmed to total_out.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One zstd frame of `data`.
inline std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The buffer is sized by ZSTD_compressBound so one call fits, at level 3, and is trimmed to the
  // returned size.
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// One xz stream of `data`.
inline std::string xz(const std::string& data, uint32_t preset = 6) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t pos = 0;
  // The encoder advances `pos` to the number of bytes written, with a CRC64 check.
  lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                          reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// One bzip2 stream of `data`.
inline std::string bzip2(const std::string& data, int block = 9) {
  // A buffer 1% larger than the input plus 700 bytes. `size` goes in as the capacity and comes
  // back as the bytes written; block is in units of 100 kB, from 1 to 9.
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), block,
                           0, 0);
  out.resize(size);
  return out;
}

// One received record, with the message copied into its own string. The defaulted == lets whole
// vectors be compared in EXPECT_EQ.
struct Kept {
  std::string message;
  std::optional<int64_t> time;
  bool tz_aware = false;
  std::optional<Level> level;
  bool operator==(const Kept&) const = default;
};

class KeepSink final : public RecordSink {
 public:
  void record(const ParsedRecord& r) override { kept.push_back({std::string(r.message), r.time, r.tz_aware, r.level}); }
  std::vector<Kept> kept;
  std::vector<std::string> messages() const {
    std::vector<std::string> v;
    for (const Kept& k : kept) v.push_back(k.message);
    return v;
  }
};

// Prints the error and aborts, so a fixture never goes on with a format that did not compile.
inline CompiledFormat compile_or_die(const LogFormatSpec& format_spec) {
  auto f = compile_format(format_spec);
  if (!f.ok()) {
    std::fprintf(stderr, "%s\n", f.error().message().c_str());
    std::abort();
  }
  return std::move(f).value();
}

}  // namespace tessera::testing
