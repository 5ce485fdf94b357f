// Compiling a pattern through our parser and emitter into RE2, and searching it.
#include "core/regex/regex.hpp"

#include <re2/re2.h>

#include "core/regex/multi.hpp"
#include "core/regex/syntax.hpp"

namespace tessera::regex {
namespace {

// RE2 gives the forward program two thirds of max_mem (a quarter of that share may
// hold instructions, the rest is for its DFA caches) and the reverse program the
// other third. Under kMaxMem RE2 itself accepts programs far larger than the limit
// allows; the limit is checked here on the instructions RE2 actually compiled.
static_assert(kMaxMem * 2 / 3 / 4 / 8 > static_cast<int64_t>(kSizeLimit / kInstructionBytes),
              "RE2 must accept every program the size limit allows");

// Compiles the RE2 text of patterns whose counted repetitions stand for `copies`
// copies (repetition_copies), and checks the compiled size of regex.hpp.
Result<std::unique_ptr<re2::RE2>> build(const std::string& text, bool utf8, uint64_t copies) {
  if (copies > kSizeLimit / kRepetitionCopyBytes) return size_limit_error();
  re2::RE2::Options o;
  o.set_encoding(utf8 ? re2::RE2::Options::EncodingUTF8 : re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  o.set_max_mem(kMaxMem);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(text.data(), text.size()), o);
  if (!re->ok()) {
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge) return size_limit_error();
    return EngineError::message(re->error());
  }
  const uint64_t instructions = static_cast<uint64_t>(re->ProgramSize());
  if (instructions > (kSizeLimit - copies * kRepetitionCopyBytes) / kInstructionBytes) return size_limit_error();
  return re;
}

// Captures into a StringPiece array: on the stack for the usual small counts, else in
// a per-thread buffer that only grows, so that no search allocates once warm.
template <class F>
bool with_pieces(size_t n, F&& f) {
  if (n <= 16) {
    re2::StringPiece pieces[16];
    return f(pieces);
  }
  thread_local std::vector<re2::StringPiece> pieces;
  if (pieces.size() < n) pieces.resize(n);
  return f(pieces.data());
}

bool run(const re2::RE2& re, std::string_view text, size_t from, re2::RE2::Anchor anchor,
         std::span<std::string_view> groups) {
  re2::StringPiece t(text.data(), text.size());
  return with_pieces(groups.size(), [&](re2::StringPiece* p) {
    if (!re.Match(t, from, text.size(), anchor, p, static_cast<int>(groups.size()))) return false;
    for (size_t i = 0; i < groups.size(); ++i)
      groups[i] = p[i].data() ? std::string_view(p[i].data(), p[i].size()) : std::string_view();
    return true;
  });
}

}  // namespace

EngineError size_limit_error() {
  return EngineError::message("Compiled regex exceeds size limit of " + std::to_string(kSizeLimit) + " bytes.");
}

Result<Regex> Regex::compile(std::string_view pattern, bool unicode) {
  TESSERA_TRY_ASSIGN(Syntax syntax, parse(pattern, unicode));
  TESSERA_TRY_ASSIGN(std::string text, emit(*syntax.root, unicode, false));
  TESSERA_TRY_ASSIGN(auto re, build(text, unicode, repetition_copies(*syntax.root)));
  Regex r;
  r.re_ = std::move(re);
  r.groups_ = syntax.groups;
  r.names_ = std::move(syntax.names);
  return r;
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

int Regex::group_index(std::string_view name) const {
  for (size_t i = 1; i < names_.size(); ++i)
    if (names_[i] == name && !name.empty()) return static_cast<int>(i);
  return -1;
}

bool Regex::search(std::string_view text, size_t from, std::span<std::string_view> groups) const {
  return run(*re_, text, from, re2::RE2::UNANCHORED, groups);
}

bool Regex::match_at(std::string_view text, size_t from, std::span<std::string_view> groups) const {
  return run(*re_, text, from, re2::RE2::ANCHOR_START, groups);
}

Result<MultiRegex> MultiRegex::compile(std::span<const PatternSpec> patterns) {
  MultiRegex m;
  for (bool unicode : {true, false}) {
    std::string text;
    uint64_t copies = 0;
    Program prog;
    for (size_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i].unicode != unicode) continue;
      TESSERA_TRY_ASSIGN(Syntax syntax, parse(patterns[i].pattern, unicode));
      TESSERA_TRY_ASSIGN(std::string one, emit(*syntax.root, unicode, true));
      copies += repetition_copies(*syntax.root);
      if (!text.empty()) text += '|';
      text += '(';
      text += one;
      text += ')';
      if (text.size() > kSizeLimit) return size_limit_error();
      prog.index.push_back(static_cast<uint32_t>(i));
    }
    if (prog.index.empty()) continue;
    TESSERA_TRY_ASSIGN(prog.re, build(text, unicode, copies));
    m.programs_.push_back(std::move(prog));
  }
  return m;
}

MultiRegex::MultiRegex(MultiRegex&&) noexcept = default;
MultiRegex& MultiRegex::operator=(MultiRegex&&) noexcept = default;
MultiRegex::~MultiRegex() = default;

bool MultiRegex::find(std::string_view text, size_t from, Match* out) const {
  bool found = false;
  re2::StringPiece t(text.data(), text.size());
  for (const Program& prog : programs_) {
    size_t n = prog.index.size() + 1;
    bool hit = with_pieces(n, [&](re2::StringPiece* p) {
      if (!prog.re->Match(t, from, text.size(), re2::RE2::UNANCHORED, p, static_cast<int>(n))) return false;
      size_t start = static_cast<size_t>(p[0].data() - text.data());
      for (size_t g = 1; g < n; ++g) {
        if (!p[g].data()) continue;
        uint32_t index = prog.index[g - 1];
        if (!found || start < out->start || (start == out->start && index < out->index)) {
          *out = {start, start + p[0].size(), index};
          found = true;
        }
        break;
      }
      return true;
    });
    (void)hit;
  }
  return found;
}

}  // namespace tessera::regex
