#include "report/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tessera::report {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_control(char32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Builds the cleaned text character by character and notes where a start-keeping cut
// would fall, so that reading can stop as soon as the text is known to be too long.
class Cleaner {
 public:
  Cleaner(size_t limit, Keep keep) : limit_(limit), head_(limit >= 3 ? limit - 3 : 0), keep_(keep) {}

  // Writes one character; false once a start-keeping cut is certain.
  bool put(char32_t c) {
    if (keep_ == Keep::Start) {
      if (count_ == head_) cut_ = out_.size();
      if (count_ == limit_) {
        over_ = true;
        return false;
      }
    }
    append_utf8(out_, c);
    ++count_;
    return true;
  }

  // Writes a run of printable ASCII characters at once; false once a start-keeping
  // cut is certain.
  bool put_run(std::string_view run) {
    if (keep_ == Keep::Start) {
      if (count_ <= head_ && head_ < count_ + run.size()) cut_ = out_.size() + (head_ - count_);
      if (run.size() > limit_ - count_) {
        out_ += run.substr(0, limit_ - count_);  // reaches the cut, which finish() applies
        over_ = true;
        return false;
      }
    }
    out_ += run;
    count_ += run.size();
    return true;
  }

  std::string finish() && {
    if (keep_ == Keep::Start) {
      if (!over_) return std::move(out_);
      out_.resize(cut_);
      out_ += "...";
      return std::move(out_);
    }
    if (count_ <= limit_) return std::move(out_);
    // Walk back over head_ characters; out_ is valid UTF-8 of our own making.
    size_t pos = out_.size();
    for (size_t n = 0; n < head_; ++n) {
      --pos;
      while ((static_cast<unsigned char>(out_[pos]) & 0xC0) == 0x80) --pos;
    }
    std::string result = "...";
    result.append(out_, pos, std::string::npos);
    return result;
  }

 private:
  std::string out_;
  size_t count_ = 0;
  size_t cut_ = 0;
  bool over_ = false;
  const size_t limit_;
  const size_t head_;
  const Keep keep_;
};

}  // namespace

char32_t next_char(std::string_view s, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if (b < lo || b > hi) {
      ++pos;
      return kReplacement;
    }
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}


std::string clean(std::string_view text, size_t limit, Keep keep) {
  static constexpr char kHex[] = "0123456789abcdef";
  Cleaner w(limit, keep);
  bool wrote = false, pending_space = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Most of a log text is printable ASCII other than the space: copy such runs whole.
    size_t end = pos;
    while (end < text.size() && text[end] > 0x20 && text[end] < 0x7F) ++end;
    if (end > pos) {
      if (pending_space) {
        pending_space = false;
        if (!w.put(' ')) break;
      }
      wrote = true;
      if (!w.put_run(text.substr(pos, end - pos))) break;
      pos = end;
      continue;
    }
    const char32_t c = next_char(text, pos);
    if (is_space(c)) {
      pending_space = wrote;
      continue;
    }
    if (pending_space) {
      pending_space = false;
      if (!w.put(' ')) break;
    }
    wrote = true;
    if (is_control(c)) {
      if (!w.put('\\') || !w.put('x') || !w.put(kHex[c >> 4]) || !w.put(kHex[c & 0xF])) break;
    } else if (!w.put(c)) {
      break;
    }
  }
  return std::move(w).finish();
}

void append_code(std::string& out, std::string_view text, size_t limit, Keep keep) {
  out += '`';
  const size_t start = out.size();
  out += clean(text, limit, keep);
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '`') out[i] = '\'';
  out += '`';
}

void append_guarded_code(std::string& out, std::string_view text, size_t limit) {
  // Every character that is not white space yields at least one character of the
  // cleaned text, so the text up to its (limit + 1)-th such character already forces
  // the cut; the guard looks at most 9 bytes past an "@" or "<", hence the margin.
  constexpr size_t kLookahead = 16;
  size_t pos = 0, seen = 0;
  while (pos < text.size() && seen <= limit) seen += !is_space(next_char(text, pos));
  const size_t end = pos + kLookahead < text.size() ? pos + kLookahead : text.size();
  append_code(out, mention_guard(text.substr(0, end)), limit, Keep::Start);
}

void append_whole(std::string& out, uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const size_t len = static_cast<size_t>(end - digits);
  for (size_t i = 0; i < len; ++i) {
    if (i > 0 && (len - i) % 3 == 0) out += ',';
    out += digits[i];
  }
}

std::string whole(uint64_t n) {
  std::string out;
  append_whole(out, n);
  return out;
}

std::string mention_guard(std::string_view text) {
  static constexpr std::string_view kWords[] = {"all", "here", "channel", "everyone"};
  static constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
  const auto word_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (c == '@') {
      for (std::string_view word : kWords) {
        const size_t end = i + 1 + word.size();
        if (end > text.size() || (end < text.size() && word_byte(text[end]))) continue;
        bool same = true;
        for (size_t k = 0; k < word.size() && same; ++k) same = lower(text[i + 1 + k]) == word[k];
        if (same) {
          out += kZeroWidthSpace;
          break;
        }
      }
    } else if (c == '<' && i + 1 < text.size() &&
               (text[i + 1] == '!' || text[i + 1] == '#' || text[i + 1] == '@')) {
      out += kZeroWidthSpace;
    }
  }
  return out;
}

std::string warn_count_text(uint64_t count) {
  std::string out;
  append_whole(out, count);
  out += " new WARN+ template";
  if (count != 1) out += 's';
  return out;
}

void append_fixed2(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buf[400];  // the largest double has 309 integer digits
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  out.append(buf, r.ptr);
}

void append_share(std::string& out, uint64_t count, uint64_t total) {
  if (total == 0) {
    out += '-';
    return;
  }
  append_fixed2(out, static_cast<double>(count) / static_cast<double>(total) * 100.0);
  out += '%';
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string quote_literal(std::string_view text) {
  // Characters that would be invisible or confusing in a message: controls, format
  // characters, line and paragraph separators and spaces other than U+0020.
  const auto invisible = [](char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x034F || c == 0x061C ||
           c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
  };
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_char(text, pos);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (!invisible(c)) {
      append_utf8(out, c);
      continue;
    }
    out += "\\u{";
    int shift = 20;
    while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
    out += '}';
  }
  out += '"';
  return out;
}

}  // namespace tessera::report
