/*
 * Checks the UTF-8 decoder and the white-space predicate against fixed tables. Each decode case
 * gives the code point, byte length and validity expected at a byte position, and ill-formed input
 * must yield U+FFFD.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessera {
namespace {

TEST(Utf8, DecodeAtPositionGivesCodePointAndLength) {
  struct Case {
    std::string text;
    size_t pos;
    char32_t cp;
    uint32_t len;
    bool valid;
  };
  // Valid cases sit at the edges of each form: U+0800 is the smallest three-byte value, U+D7FF is
  // just below the surrogates, and U+10FFFF is the largest code point.
  const Case cases[] = {
      {"a", 0, 'a', 1, true},
      {"x\xC3\xA9", 1, 0xE9, 2, true},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"\xE0\xA0\x80", 0, 0x800, 3, true},
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},
      // Not well-formed: the length of the maximal invalid subsequence, U+FFFD.
      {"\xC1\xBF", 0, 0xFFFD, 1, false},          // overlong lead
      {"\xE0\x9F\xBF", 0, 0xFFFD, 1, false},      // overlong second byte
      {"\xED\xA0\x80", 0, 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF0\x9F\x98", 0, 0xFFFD, 3, false},      // truncated at the end
      {"\xE2\x82x", 0, 0xFFFD, 2, false},         // cut by an ASCII byte
      {"\x80", 0, 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Char ch = decode_utf8(c.text, c.pos);
    EXPECT_EQ(ch.cp, c.cp) << c.text;
    EXPECT_EQ(ch.len, c.len) << c.text;
    EXPECT_EQ(ch.valid, c.valid) << c.text;
  }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  // The rejected code points are the neighbours of listed members, such as 0x08 before tab and
  // 0x21 after space, plus format characters like U+200B and U+FEFF.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x202A, 0xFEFF, 0x3001})
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace tessera
