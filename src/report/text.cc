#include "report/text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tessera::report {
namespace {

bool is_control(char32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// White space in a cleaned text: Unicode White_Space less the control characters
// among it (VT, FF, CR, NEL), which are written as escapes.
bool is_space(char32_t c) { return is_white_space(c) && !is_control(c); }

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
  const Utf8Char ch = decode_utf8(s, pos);
  pos += ch.valid ? ch.len : 1;
  return ch.cp;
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

std::string failing_count_text(uint64_t count) {
  std::string out;
  append_whole(out, count);
  out += count == 1 ? " new template fails" : " new templates fail";
  out += " the check";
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

}  // namespace tessera::report
