// Compiling log formats and parsing records.
//
// JSON records go through simdjson's DOM parser first (the fast path: one copy of
// the record into a padded buffer, no allocation once the parser has grown); when
// it refuses a record, our strict reader (io/json_text) decides, so integers
// beyond 64 bits and similar texts that RFC 8259 allows still parse exactly. The
// compact text of a non-string message also comes from the strict reader, from
// the record's own bytes.
#include "io/format.hpp"

#include <simdjson.h>

#include <climits>

#include "core/regex/regex.hpp"
#include "core/regex/syntax.hpp"
#include "core/utf8.hpp"
#include "io/field_cutter.hpp"
#include "io/json_text.hpp"

namespace tessera {

struct FormatRegex {
  regex::Regex re;
  // The same pattern read without RE2 where it can be (io/field_cutter.hpp); null
  // when the pattern holds something the cutter does not read.
  std::unique_ptr<FieldCutter> cutter;
  // Capture-group indexes of the regex kind; -1 when not configured.
  int message = -1, time = -1, level = -1;
  // The key groups' indexes, in the order their values precede the message.
  std::vector<int> keys;
  // Group slots a parse needs: up to the highest configured index.
  size_t slots = 0;
};

struct ParseScratch::Impl {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> padded;
  size_t padded_cap = 0;
  std::string decoded;  // a text decoded with U+FFFD replacement
  std::string message;  // a message assembled from pieces
  std::string value;    // an unescaped or compacted JSON value
  std::vector<std::string_view> groups;
  std::vector<json::Member> members;
  std::string arena;
  FieldCutter::Scratch cut;
  // The previous time text of a regex record and what it gave: consecutive records
  // mostly share their second.
  const CompiledFormat* time_format = nullptr;
  std::string time_text;
  std::optional<Timestamp> time;
  TimeMemo time_memo;

  Impl() {
    // Depth counts the top-level value: 128 allows an object and 127 levels inside.
    if (parser.allocate(1 << 16, json::kJsonMaxDepth) != simdjson::SUCCESS) throw std::bad_alloc();
  }
};

ParseScratch::ParseScratch() : impl_(std::make_unique<Impl>()) {}
ParseScratch::~ParseScratch() = default;
ParseScratch::ParseScratch(ParseScratch&&) noexcept = default;
ParseScratch& ParseScratch::operator=(ParseScratch&&) noexcept = default;

CompiledFormat::CompiledFormat(CompiledFormat&&) noexcept = default;
CompiledFormat& CompiledFormat::operator=(CompiledFormat&&) noexcept = default;
CompiledFormat::~CompiledFormat() = default;

namespace {

Result<std::unique_ptr<FormatRegex>> compile_regex(const std::string& pattern, const char* name) {
  auto re = regex::Regex::compile(pattern, true);
  if (!re.ok()) return EngineError::format(std::string(name) + ": " + re.error().text());
  return std::make_unique<FormatRegex>(FormatRegex{std::move(re).value(), nullptr});
}

// The cutter of `pattern`, capturing only the groups the format reads.
void add_cutter(FormatRegex& fr, const std::string& pattern) {
  // The pattern parsed again for the cutter: it compiled, so it parses.
  auto syntax = regex::parse(pattern, true);
  if (!syntax.ok()) return;
  std::vector<bool> keep(static_cast<size_t>(syntax->groups) + 1, false);
  for (int g : {fr.message, fr.time, fr.level})
    if (g >= 0) keep[static_cast<size_t>(g)] = true;
  for (int g : fr.keys) keep[static_cast<size_t>(g)] = true;
  fr.cutter = FieldCutter::build(*syntax->root, syntax->groups, &keep);
}

// Searches `text`, retrying on its U+FFFD-decoded form when it is not valid UTF-8.
// The cutter answers first where it can; RE2 decides what it leaves open.
bool search_lossy(const FormatRegex& fr, std::string_view text, std::span<std::string_view> groups,
                  ParseScratch::Impl& s) {
  if (fr.cutter) {
    const FieldCutter::Cut cut = fr.cutter->search(text, groups, s.cut);
    if (cut != FieldCutter::Cut::Unsure) return cut == FieldCutter::Cut::Match;
  }
  const regex::Regex& re = fr.re;
  std::string& decoded = s.decoded;
  if (re.search(text, 0, groups)) return true;
  if (is_utf8(text)) return false;
  decoded.clear();
  append_utf8_lossy(decoded, text);
  return re.search(decoded, 0, groups);
}

// The first `keys` entry (by list order) among an object's members.
struct Pick {
  size_t rank = SIZE_MAX;
  bool found() const { return rank != SIZE_MAX; }
};

inline void consider(const std::vector<std::string>& keys, std::string_view key, Pick& pick, size_t member,
                     size_t& chosen) {
  size_t limit = std::min(pick.rank, keys.size());
  for (size_t k = 0; k < limit; ++k) {
    if (keys[k] == key) {
      pick.rank = k;
      chosen = member;
      return;
    }
  }
}

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c - '0') >= 10) return false;
  return true;
}

void time_of_string(const CompiledFormat& f, std::string_view s, TimeMemo& memo, ParsedRecord& out) {
  std::optional<Timestamp> t;
  if (all_digits(s)) {
    int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    t = epoch_time(v);
  } else {
    t = parse_time(f, s, memo);
  }
  if (t) {
    out.time = t->micros;
    out.tz_aware = t->tz_aware;
  }
}

void set_time(std::optional<Timestamp> t, ParsedRecord& out) {
  if (t) {
    out.time = t->micros;
    out.tz_aware = t->tz_aware;
  }
}

// Message rules shared by both readers. `piece`: leave strings untouched and set
// `terminated`; otherwise strip one trailing line feed, then one carriage return.
void set_string_message(std::string_view s, bool piece, ParsedRecord& out) {
  if (piece) {
    out.terminated = !s.empty() && s.back() == '\n';
  } else {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  }
  out.message = s;
}

// The strict reader's view of a record. False: not valid JSON or not an object,
// or no message key.
bool extract_strict(const CompiledFormat& f, std::string_view text, bool piece, ParseScratch::Impl& s,
                    ParsedRecord& out) {
  bool is_object;
  if (!json::parse(text, is_object, s.members, s.arena) || !is_object) return false;
  Pick pm, pt, pl;
  size_t im = 0, it = 0, il = 0;
  for (size_t m = 0; m < s.members.size(); ++m) {
    std::string_view key(s.arena.data() + s.members[m].key_at, s.members[m].key_len);
    consider(f.message_keys(), key, pm, m, im);
    consider(f.time_keys(), key, pt, m, it);
    consider(f.level_keys(), key, pl, m, il);
  }
  if (!pm.found()) return false;
  const json::Member& mm = s.members[im];
  if (mm.kind == json::Kind::String) {
    json::unescape(mm.raw, s.value);
    set_string_message(s.value, piece, out);
  } else {
    json::compact(mm.raw, s.value);
    out.message = s.value;
    out.terminated = true;
  }
  if (pt.found()) {
    const json::Member& t = s.members[it];
    if (t.kind == json::Kind::Number) {
      json::Number n = json::number_value(t.raw);
      set_time(n.is_int ? epoch_time(n.i) : epoch_time(n.d), out);
    } else if (t.kind == json::Kind::String) {
      json::unescape(t.raw, s.message);
      time_of_string(f, s.message, s.time_memo, out);
    }
  }
  if (pl.found() && s.members[il].kind == json::Kind::String) {
    json::unescape(s.members[il].raw, s.message);
    out.level = f.level_of(s.message);
  }
  return true;
}

enum class Fast { Parsed, Unparsed, Refused };

// simdjson's view of a record. Refused: simdjson could not read the text (the
// strict reader decides), or the message is not a string (its compact text comes
// from the strict reader).
Fast extract_fast(const CompiledFormat& f, std::string_view text, bool piece, ParseScratch::Impl& s,
                  ParsedRecord& out, simdjson::error_code& error) {
  size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (s.padded_cap < need) {
    s.padded_cap = std::max(need, s.padded_cap * 2);
    s.padded = std::make_unique<char[]>(s.padded_cap);
  }
  std::memcpy(s.padded.get(), text.data(), text.size());
  std::memset(s.padded.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  error = s.parser.parse(s.padded.get(), text.size(), false).get(root);
  if (error) return Fast::Refused;
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return Fast::Unparsed;
  Pick pm, pt, pl;
  simdjson::dom::element vm, vt, vl;
  size_t dummy = 0;
  for (auto field : obj) {
    size_t before_m = pm.rank, before_t = pt.rank, before_l = pl.rank;
    consider(f.message_keys(), field.key, pm, 0, dummy);
    consider(f.time_keys(), field.key, pt, 0, dummy);
    consider(f.level_keys(), field.key, pl, 0, dummy);
    if (pm.rank != before_m) vm = field.value;
    if (pt.rank != before_t) vt = field.value;
    if (pl.rank != before_l) vl = field.value;
  }
  if (!pm.found()) return Fast::Unparsed;
  std::string_view str;
  if (vm.get_string().get(str)) return Fast::Refused;
  set_string_message(str, piece, out);
  if (pt.found()) {
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    if (vt.get_int64().get(i) == simdjson::SUCCESS)
      set_time(epoch_time(i), out);
    else if (vt.get_uint64().get(u) == simdjson::SUCCESS)
      set_time(epoch_time(static_cast<double>(u)), out);  // 2^63 and above: as a floating-point number
    else if (vt.is_double() && vt.get_double().get(d) == simdjson::SUCCESS)
      set_time(epoch_time(d), out);
    else if (vt.get_string().get(str) == simdjson::SUCCESS)
      time_of_string(f, str, s.time_memo, out);
  }
  if (pl.found() && vl.get_string().get(str) == simdjson::SUCCESS) out.level = f.level_of(str);
  return Fast::Parsed;
}

bool parse_json_text(const CompiledFormat& f, std::string_view text, bool piece, ParseScratch::Impl& s,
                     ParsedRecord& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    out = ParsedRecord{};
    simdjson::error_code error = simdjson::SUCCESS;
    Fast r = extract_fast(f, text, piece, s, out, error);
    if (r == Fast::Parsed) return true;
    if (r == Fast::Unparsed) return false;
    if (error != simdjson::UTF8_ERROR) {
      out = ParsedRecord{};
      if (extract_strict(f, text, piece, s, out)) return true;
    }
    // Not JSON as it stands: once more on the text decoded with U+FFFD.
    if (attempt == 1 || is_utf8(text)) return false;
    s.decoded.clear();
    append_utf8_lossy(s.decoded, text);
    text = s.decoded;
  }
  return false;
}

bool parse_regex(const CompiledFormat& f, RecordText rec, ParseScratch::Impl& s, ParsedRecord& out) {
  const FormatRegex& fr = *f.regex();
  std::string_view first = rec.text.substr(0, rec.first);
  std::string_view rest = rec.text.substr(rec.first);
  s.groups.assign(fr.slots, std::string_view());
  if (!search_lossy(fr, first, s.groups, s)) return false;
  out = ParsedRecord{};
  std::string_view m = rec.text;  // no message group: the record itself
  if (fr.message >= 0) {
    m = s.groups[fr.message];
    if (m.data() == nullptr) m = {};
  }
  if (!fr.keys.empty()) {
    // The key fields that took part, each followed by a space, then the message.
    s.message.clear();
    for (int k : fr.keys) {
      const std::string_view v = s.groups[static_cast<size_t>(k)];
      if (v.data() == nullptr) continue;
      s.message.append(v);
      s.message.push_back(' ');
    }
    s.message.append(m);
    if (fr.message >= 0) s.message.append(rest);
    out.message = s.message;
  } else if (fr.message < 0 || rest.empty()) {
    out.message = m;
  } else {
    s.message.assign(m);
    s.message.append(rest);
    out.message = s.message;
  }
  if (fr.time >= 0 && s.groups[fr.time].data() != nullptr) {
    const std::string_view t = s.groups[fr.time];
    if (s.time_format != &f || t != s.time_text) {
      s.time = parse_time(f, t, s.time_memo);
      s.time_text.assign(t);
      s.time_format = &f;
    }
    set_time(s.time, out);
  }
  if (fr.level >= 0 && s.groups[fr.level].data() != nullptr) out.level = f.level_of(s.groups[fr.level]);
  return true;
}

}  // namespace

Result<CompiledFormat> compile_format(const LogFormatSpec& format_spec) {
  CompiledFormat f;
  f.kind_ = format_spec.kind;
  f.multiline_ = format_spec.multiline;
  if (format_spec.ts_format) {
    TESSERA_TRY_ASSIGN(auto ts, TimestampPattern::compile(*format_spec.ts_format));
    if (format_spec.year_reference) ts.set_reference(*format_spec.year_reference);
    f.timestamp_ = std::move(ts);
  }
  for (const auto& [alias, level] : format_spec.level_aliases) {
    std::string word(trim_blank(alias));
    if (word.empty()) return EngineError::format("level alias '" + alias + "' is blank");
    for (char& c : word) c = ascii_lower(c);
    for (const auto& [seen, _] : f.level_aliases_)
      if (seen == word) return EngineError::format("level alias '" + alias + "' is given twice");
    f.level_aliases_.emplace_back(std::move(word), level);
  }
  switch (format_spec.kind) {
    case FormatKind::Plain:
      if (format_spec.record_start) {
        TESSERA_TRY_ASSIGN(f.regex_, compile_regex(*format_spec.record_start, "record_start"));
        add_cutter(*f.regex_, *format_spec.record_start);
      }
      if (format_spec.multiline && !format_spec.record_start)
        return EngineError::format("multiline plain format requires record_start");
      f.mode_ = format_spec.multiline ? AssemblyMode::MultiLine : AssemblyMode::SingleLine;
      break;
    case FormatKind::Json:
      if (format_spec.multiline) return EngineError::format("json format does not support multiline");
      if (format_spec.message_keys.empty()) return EngineError::format("json format needs at least one message key");
      f.message_keys_ = format_spec.message_keys;
      f.time_keys_ = format_spec.time_keys;
      f.level_keys_ = format_spec.level_keys;
      f.join_unterminated_ = format_spec.join_unterminated;
      f.mode_ = format_spec.join_unterminated ? AssemblyMode::JsonJoin : AssemblyMode::SingleLine;
      break;
    case FormatKind::Regex: {
      TESSERA_TRY_ASSIGN(auto fr, compile_regex(format_spec.pattern, "pattern"));
      const std::optional<std::string>* names[] = {&format_spec.message_group, &format_spec.time_group, &format_spec.level_group};
      int* slots[] = {&fr->message, &fr->time, &fr->level};
      for (int k = 0; k < 3; ++k) {
        if (!*names[k]) continue;
        int index = fr->re.group_index(**names[k]);
        if (index < 0) return EngineError::format("pattern has no named group '" + **names[k] + "'");
        *slots[k] = index;
        fr->slots = std::max(fr->slots, static_cast<size_t>(index) + 1);
      }
      for (const std::string& name : format_spec.key_groups) {
        int index = fr->re.group_index(name);
        if (index < 0) return EngineError::format("pattern has no named group '" + name + "'");
        fr->keys.push_back(index);
        fr->slots = std::max(fr->slots, static_cast<size_t>(index) + 1);
      }
      add_cutter(*fr, format_spec.pattern);
      f.regex_ = std::move(fr);
      f.mode_ = format_spec.multiline ? AssemblyMode::MultiLine : AssemblyMode::SingleLine;
      break;
    }
  }
  return f;
}

bool parse_record(const CompiledFormat& format, RecordText record, ParseScratch& scratch, ParsedRecord& out) {
  switch (format.kind()) {
    case FormatKind::Plain:
      out = ParsedRecord{};
      out.message = record.text;
      return true;
    case FormatKind::Regex:
      return parse_regex(format, record, scratch.impl(), out);
    case FormatKind::Json:
      return parse_json_text(format, record.text, false, scratch.impl(), out);
  }
  return false;
}

bool parse_json_piece(const CompiledFormat& format, std::string_view line, ParseScratch& scratch,
                      ParsedRecord& out) {
  return parse_json_text(format, line, true, scratch.impl(), out);
}

bool is_record_start(const CompiledFormat& format, std::string_view line, ParseScratch& scratch) {
  const FormatRegex* fr = format.regex();
  if (fr == nullptr) return false;
  return search_lossy(*fr, line, {}, scratch.impl());
}

std::optional<Level> CompiledFormat::aliased_level(std::string_view text) const {
  const std::string_view t = trim_blank(text);
  for (const auto& [word, level] : level_aliases_) {
    if (word.size() != t.size()) continue;
    size_t i = 0;
    while (i < t.size() && ascii_lower(t[i]) == word[i]) ++i;
    if (i == t.size()) return level;
  }
  return ::tessera::level_of(text);
}

void drop_field_cutter(CompiledFormat& format) {
  if (format.regex_) format.regex_->cutter.reset();
}

bool has_field_cutter(const CompiledFormat& format) { return format.regex() && format.regex()->cutter; }

std::optional<Timestamp> parse_time(const CompiledFormat& format, std::string_view text) {
  if (format.timestamp()) {
    if (auto t = format.timestamp()->match(text)) return t;
  }
  return parse_auto_time(text);
}

std::optional<Timestamp> parse_time(const CompiledFormat& format, std::string_view text, TimeMemo& memo) {
  if (format.timestamp()) {
    if (auto t = format.timestamp()->match(text, memo)) return t;
  }
  return parse_auto_time(text, memo);
}

}  // namespace tessera
