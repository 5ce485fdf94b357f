/*
 * Tests the input sources: probing a path picks plain, gzip, zstd, xz, bzip2 or standard input
 * from the leading bytes, and opening it by that kind gives a stream that a LineReader splits into
 * lines. Most tests write bytes into a TempFile and go through read_all, which chains
 * probe_source, open_source and LineReader, then compare the joined lines or the error. Failures
 * must be ErrorKind::Source errors whose message names the path as given, followed by the
 * decoder's or the system's text. Concatenated members and frames must read as one stream, and
 * damaged input must end in an error or read through.
 */
#include "io/source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "io/lines.hpp"
#include "io_fixtures.hpp"

namespace tessera {
namespace {

using testing::TempFile;

// Reads a whole source through a LineReader and joins the lines with "\n".
Result<std::string> read_all(const std::string& path, uint64_t offset = 0) {
  // The probe comes first because its kind, not the file name, chooses the decoder; a failing
  // probe or open ends read_all with that error.
  TESSERA_TRY_ASSIGN(SourceProbe probe, probe_source(path));
  TESSERA_TRY_ASSIGN(auto src, open_source(path, probe.kind, offset));
  LineReader reader(std::move(src), offset, 1 << 16);
  std::string out;
  Line line;
  for (;;) {
    // A decode error surfaces here rather than at open, which is where the corrupt-input tests see
    // it.
    TESSERA_TRY_ASSIGN(bool got, reader.next(line));
    if (!got) break;
    out.append(line.text);
    // Every line gets "\n", the last one too even when the input lacks it, so "a\nb" and "a\nb\n"
    // read the same.
    out.push_back('\n');
  }
  return out;
}

TEST(Source, ProbesKindByMagicBytesNotByName) {
  struct Case {
    std::string bytes, name;
    SourceKind kind;
  };
  // Names and contents disagree on purpose; a prefix shorter than a full magic, such as one gzip
  // byte or three zstd bytes, is plain text, while an empty bzip2 stream is still Bzip2.
  const Case cases[] = {
      {testing::gzip("a\n"), "log.txt", SourceKind::Gzip},
      {testing::zstd("a\n"), "log.gz", SourceKind::Zstd},
      {"\x1f", "one.gz", SourceKind::Plain},
      {"", "empty.zst", SourceKind::Plain},
      {"\x28\xb5\x2f", "short.zst", SourceKind::Plain},
      {"plain text\n", "x.zst", SourceKind::Plain},
      {testing::xz("a\n"), "log", SourceKind::Xz},
      {testing::bzip2("a\n"), "log.gz", SourceKind::Bzip2},
      {testing::bzip2(""), "empty.bz2", SourceKind::Bzip2},
      {"\xFD" "7zX", "short.xz", SourceKind::Plain},
      // Text that happens to start like a bzip2 header, without a block after it.
      {"BZh9 is a header, not a log\n", "x.bz2", SourceKind::Plain},
  };
  for (const Case& c : cases) {
    TempFile f(c.bytes, c.name);
    auto p = probe_source(f.path());
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ(p->kind, c.kind) << c.name;
    // The size is the file's byte count; for "-" it is 0.
    EXPECT_EQ(p->size, c.bytes.size()) << c.name;
  }
  auto in = probe_source("-");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->kind, SourceKind::Stdin);
  EXPECT_EQ(in->size, 0u);
}

TEST(Source, ProbeFailuresNameThePathAsGiven) {
  TempFile f("x");
  auto missing = probe_source(f.dir() + "/nope-");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Source);
  // The path keeps its trailing "-" exactly as passed, and the system text carries the errno in
  // parentheses.
  EXPECT_EQ(missing.error().message(),
            "cannot read '" + f.dir() + "/nope-': No such file or directory (os error 2)");
  auto dir = probe_source(f.dir());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "cannot read '" + f.dir() + "': Is a directory (os error 21)");
}

TEST(Source, GzipMembersAndFramesFormOneStream) {
  // The first member ends mid-line with "two" and the second starts with "\n", so the expected
  // text shows members are joined byte for byte with no line break at the boundary.
  TempFile gz(testing::gzip("one\ntwo") + testing::gzip("\nthree\n"));
  auto g = read_all(gz.path());
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(*g, "one\ntwo\nthree\n");

  TempFile zs(testing::zstd("alpha\nbe") + testing::zstd("ta\n"));
  auto z = read_all(zs.path());
  ASSERT_TRUE(z.ok()) << z.error().message();
  EXPECT_EQ(*z, "alpha\nbeta\n");

  // xz and bzip2 files concatenated by `cat` (and written by parallel compressors).
  for (const std::string& bytes : {testing::xz("one\ntwo") + testing::xz("") + testing::xz("\nthree\n"),
                                   testing::bzip2("one\ntwo") + testing::bzip2("") + testing::bzip2("\nthree\n")}) {
    TempFile f(bytes);
    auto r = read_all(f.path());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, "one\ntwo\nthree\n");
  }
}

TEST(Source, LargeCompressedStreamsRoundTrip) {
  // Several MiB so that the decoders refill their input and fill the line buffer
  // many times over.
  std::string text;
  // Grows the text until it reaches 6 << 20 = 6,291,456 bytes.
  for (int i = 0; text.size() < (size_t{6} << 20); ++i)
    text += "line " + std::to_string(i) + " with some words " + std::to_string(i * 7919 % 1000003) + "\n";
  // xz and bzip2 at their fastest levels: compressing is the slow part here.
  for (const std::string& bytes : {testing::gzip(text), testing::zstd(text), testing::xz(text, 0), testing::bzip2(text, 1)}) {
    TempFile f(bytes);
    auto r = read_all(f.path());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // EXPECT_TRUE on == keeps a failure from printing two multi-MiB strings.
    EXPECT_TRUE(*r == text);
  }
}

TEST(Source, CorruptCompressedInputIsASourceError) {
  std::string gz = testing::gzip("hello world\n");
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x55;  // CRC-32 of the trailer
  std::string bad_len = gz;
  bad_len[bad_len.size() - 1] ^= 0x01;  // length of the trailer
  std::string zs = testing::zstd(std::string(5000, 'z') + "\n");
  std::string bad_block = gz;
  std::string x = testing::xz(std::string(5000, 'x') + "\n");
  std::string bad_xz = x;
  bad_xz[x.size() / 2] ^= 0x55;
  std::string bz = testing::bzip2(std::string(5000, 'b') + "\n");
  std::string bad_bz = bz;
  bad_bz[bz.size() / 2] ^= 0x55;
  bad_block[12] = static_cast<char>(0xFF);
  struct Case {
    std::string name, bytes, message;
  };
  const Case cases[] = {
      {"crc", bad_crc, "corrupt gzip stream does not have a matching checksum"},
      {"length", bad_len, "corrupt gzip stream does not have a matching checksum"},
      {"not gzip", "\x1f\x8bthis is not gzip at all\n", "invalid gzip header"},
      {"magic only", "\x1f\x8b", "incomplete deflate stream"},
      {"truncated gzip", gz.substr(0, gz.size() - 5), "incomplete deflate stream"},
      {"garbage after member", gz + "garbage", "invalid gzip header"},
      {"truncated zstd", zs.substr(0, zs.size() - 3), "incomplete frame"},
      {"zstd magic only", "\x28\xb5\x2f\xfd", "incomplete frame"},
      {"truncated xz", x.substr(0, x.size() - 20), "incomplete xz stream"},
      {"damaged xz", bad_xz, "corrupt xz stream"},
      {"garbage after xz", x + "garbage after the stream", "corrupt xz stream"},
      {"truncated bzip2", bz.substr(0, bz.size() - 5), "incomplete bzip2 stream"},
      {"damaged bzip2", bad_bz, "corrupt bzip2 stream"},
      {"garbage after bzip2", bz + "garbage!!", "invalid bzip2 header"},
  };
  // Each message is the "cannot read '<path>': " prefix plus the decoder's own text.
  for (const Case& c : cases) {
    TempFile f(c.bytes);
    auto r = read_all(f.path());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Source) << c.name;
    EXPECT_EQ(r.error().message(), "cannot read '" + f.path() + "': " + c.message) << c.name;
  }
  // A damaged deflate block: the exact message depends on where zlib notices.
  TempFile f(bad_block);
  auto r = read_all(f.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Source);
}

TEST(Source, PlainOffsetStartsTheStreamThere) {
  TempFile f("0123456789\nabc\n");
  auto r = read_all(f.path(), 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "456789\nabc\n");
}

TEST(Source, UnreadableFileFailsAtTheProbe) {
  // Root is not held back by file modes, so chmod 0 would not make the file unreadable.
  if (geteuid() == 0) GTEST_SKIP() << "root reads everything";
  TempFile f("secret\n");
  chmod(f.path().c_str(), 0);
  auto p = probe_source(f.path());
  ASSERT_FALSE(p.ok());
  // text() holds only the system part, without the "cannot read" prefix and path that message()
  // adds.
  EXPECT_EQ(p.error().text(), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace {

TEST(Source, DashReadsStandardInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "from\r\nstdin";
  // The 11 bytes fit in the pipe buffer, so writing before anything reads does not block.
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // Closing the write end lets the reader see end of input after "stdin".
  close(fds[1]);
  // Standard input is saved so it can be put back once read_all returns.
  int saved = dup(STDIN_FILENO);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  auto r = read_all("-");
  // Restored before the assertions, so a failing check does not leave the pipe as standard input.
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The "\r" before "\n" is dropped and the unterminated "stdin" still gets its "\n".
  EXPECT_EQ(*r, "from\nstdin\n");
}

}  // namespace
}  // namespace tessera

namespace tessera {
namespace {

// Damaged compressed files end in a Source error or read through, never worse; the
// sanitizer build runs this too.
TEST(Source, RandomlyDamagedCompressedFilesFailCleanly) {
  std::string text;
  // The multiplier is unsigned, so the product wraps modulo 2^32 instead of overflowing.
  for (int i = 0; i < 3000; ++i) text += "record " + std::to_string(i * 2654435761u) + " payload\n";
  // Each encoding has two members or frames, so damage can land in the second or across the
  // boundary.
  const std::string encoded[] = {testing::gzip(text) + testing::gzip("tail\n"), testing::zstd(text) + testing::zstd("x\n"),
                                 testing::xz(text) + testing::xz("x\n"), testing::bzip2(text) + testing::bzip2("x\n")};
  std::mt19937 rng(11);
  for (const std::string& good : encoded) {
    for (int round = 0; round < 150; ++round) {
      std::string bad = good;
      // Rounds cycle through three damages: flipping three bytes, truncating, and inserting a run
      // of one byte.
      switch (round % 3) {
        case 0:
          // The xor value is 1 to 255, so each flip changes its byte.
          for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 1:
          // rng() % size is below the size, so the file always gets shorter and may become empty.
          bad.resize(rng() % bad.size());
          break;
        default:
          // Inserts 1 to 16 copies of one random byte at a random position.
          bad.insert(rng() % bad.size(), std::string(1 + rng() % 16, static_cast<char>(rng())));
          break;
      }
      TempFile f(bad);
      auto r = read_all(f.path());
      // A damaged file that still reads through passes; only a failure's kind is checked.
      if (!r.ok()) {
        EXPECT_EQ(r.error().kind(), ErrorKind::Source);
      }
    }
  }
}

}  // namespace
}  // namespace tessera
