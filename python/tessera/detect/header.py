"""A header inferred from the shapes of the leading fields of the lines, for logs whose layout is not in the library.

Each line's head is cut into fields by shape: a time (dates in any common order and separator, two- or four-digit
years, compact, dotted or month-name dates, with or without a year, times with any fraction separator, an offset or
zone name; epoch seconds and milliseconds), a level word or letter, a number, a program name before a colon, a
dotted logger name, a bracketed field, a one-character mark, or any other word. Fields are apart by separators:
blanks, `|`, `,`, `;`, brackets, a dash between blanks, a colon before a blank. A bracket whose content starts
with a time or a level is opened like a separator, so that `[2024-03-01 10:00:00,123: INFO/Main]` yields a time
and a level.

The header is the longest run of columns that nearly every line shares (the same separator before the field and a
compatible shape), cut after its last column that plainly belongs to a header: a time, a level, a bracket, a
program name, a dotted logger, a mark, or any field followed by a separator mark or by padding. A separator mark that
nearly every line reaches, some lines one or two words later than the others (`app.exe *64 - message`), ends the
header with those words in the field before it. A column of one or two small numbers right after the header (a flag)
joins it, and a column of Redis' level marks (`. - * #`) is a level column with those marks as its level words; in a
message code `%FACILITY-SEVERITY-MNEMONIC` (Cisco IOS) the severity digit is the level. The first time
column becomes the `time` group and the first level column the `level` group; the regex is built from simple
shapes (digits, words, brackets, literal separators).
"""

from __future__ import annotations

import re
from collections import Counter
from dataclasses import dataclass
from typing import Optional, Sequence

# The inferred header is learnt from this many lines (enough to tell nearly every line from most).
INFER_LINES = 200
# A column is part of the header when at least this share of the lines has it.
SHARED = 0.9
_MAX_FIELDS = 14

# Level words the engine maps (and their short forms), case-insensitive; longest first so that a regex alternation
# takes the whole word. Single letters count only in upper case.
LEVEL_WORDS = ("CRITICAL", "WARNING", "VERBOSE", "NOTICE", "SEVERE", "DPANIC", "FINEST", "CONFIG", "FATAL", "ERROR",
               "TRACE", "DEBUG", "ALERT", "EMERG", "PANIC", "FINER", "INFO", "WARN", "CRIT", "FAIL", "FINE", "NOTE",
               "TRCE", "TRAC", "DBUG", "DEBU", "ERRO", "EROR", "FATA", "PANI", "ERR", "INF", "DBG", "WRN", "FTL",
               "VRB", "TRC", "LOG")
_LEVEL = re.compile(r"(?i:" + "|".join(LEVEL_WORDS) + r")(?![\w])|[VDIWEFA](?![\w])")

# Dates: (regex, time formats); several formats where the order of day and month is ambiguous (the engine keeps
# the one that reads the most sample times). `None` marks a date that needs a time after it.
_DATES: tuple[tuple[str, tuple[str, ...], bool], ...] = (
    (r"\d{4}-\d{2}-\d{2}", ("%Y-%m-%d",), False),
    (r"\d{4}/\d{2}/\d{2}", ("%Y/%m/%d",), False),
    (r"\d{4}\.\d{2}\.\d{2}", ("%Y.%m.%d",), False),
    (r"\d{1,2}/[A-Z][a-z]{2}/\d{4}", ("%d/%b/%Y",), False),
    (r"\d{1,2}-[A-Z][a-z]{2}-\d{4}", ("%d-%b-%Y",), False),
    (r"\d{1,2} [A-Z][a-z]{2} \d{4}", ("%d %b %Y",), False),
    (r"\d{2}/\d{2}/\d{4}", ("%m/%d/%Y", "%d/%m/%Y"), False),
    (r"\d{2}\.\d{2}\.\d{4}", ("%d.%m.%Y",), False),
    (r"\d{2}/\d{2}/\d{2}", ("%y/%m/%d", "%m/%d/%y", "%d/%m/%y"), True),
    (r"\d{2}-\d{2}-\d{2}", ("%y-%m-%d", "%m-%d-%y", "%d-%m-%y"), True),
    (r"\d{8}", ("%Y%m%d",), True),
    (r"\d{6}", ("%y%m%d",), True),
    (r"[A-Z][a-z]{2} +\d{1,2}", ("%b %e",), True),
    (r"\d{2}-\d{2}", ("%m-%d",), True),
    (r"\d{2}\.\d{2}", ("%m.%d",), True),
    (r"\d{2}/\d{2}", ("%m/%d",), True),
)
_DATE_RX = [(re.compile(rx + r"(?!\d)"), rx, fmts, need) for rx, fmts, need in _DATES]
_MONTH_DATE_RX = [d for d in _DATE_RX if d[1].startswith("[A-Z]")]
# What joins a date to its time.
_JOINS = ((re.compile(r" +"), r" +", " "), (re.compile("T"), "T", "T"), (re.compile("-"), "-", "-"),
          (re.compile(":"), ":", ":"), (re.compile("_"), "_", "_"))
_TIMES = ((re.compile(r"\d{1,2}:\d{1,2}:\d{1,2}(?!\d)"), r"\d{1,2}:\d{1,2}:\d{1,2}", "%H:%M:%S"),
          (re.compile(r"\d{2}\.\d{2}\.\d{2}(?!\d)"), r"\d{2}\.\d{2}\.\d{2}", "%H.%M.%S"),
          (re.compile(r"\d{6}(?!\d)"), r"\d{6}", "%H%M%S"))
_FRACTION = re.compile(r"([.,:])\d{1,9}(?!\d)")
_ZONES = ((re.compile(r"Z(?!\w)"), "Z", "%z"), (re.compile(r"[+-]\d{2}:?\d{2}(?!\d)"), r"[+-]\d{2}:?\d{2}", "%z"),
          (re.compile(r" [+-]\d{4}(?!\d)"), r" [+-]\d{4}", " %z"), (re.compile(r" UTC(?!\w)"), " UTC", " UTC"),
          (re.compile(r" GMT(?!\w)"), " GMT", " GMT"))
# Epoch seconds of the years 2001 to 2033 (with a fraction), and milliseconds of the same years.
_EPOCH = re.compile(r"1\d{9}(?:\.\d{1,9})?(?![\w.])|1\d{12}(?![\w.])")

# Other shapes; each must end where a separator (or the line) begins.
_NUMBER = re.compile(r"#?\d+(?=[\s\[\]|,;)>}]|:[ \t]|$)")
_PROG = re.compile(r"[\w.$/@#%-]*[A-Za-z_%][\w.$/@#%-]*(?: *\(\s*[^()\s]*\s*\))?(?:\[\d+\])?(?=:(?:[ \t]|$))")
_DOTTED = re.compile(r"[A-Za-z_$][\w$-]*(?:[.$/][\w$-]+)+(?=[\s\[\]|,;]|:[ \t]|$)")
_WORD = re.compile(r"[^\s\[\]|;,{}<>]*[^\s\[\]|;,{}<>:](?=[\s\[\]|,;{}<>]|:[ \t]|$)")
_MARK = re.compile(r"[*#.+~!-](?=[ \t])")
_BRACKETS = {"[": re.compile(r"\[(?:[^\[\]]|\[[^\[\]]*\])*\]"), "(": re.compile(r"\([^()]*\)"),
             "{": re.compile(r"\{[^{}]*\}"), "<": re.compile(r"<[^<>]*>")}
_BRACKET_REGEX = {"[": r"\[(?:[^\[\]]|\[[^\[\]]*\])*\]", "(": r"\([^()]*\)", "{": r"\{[^{}]*\}", "<": r"<[^<>]*>"}
# Separators: blanks, marks, closing brackets, a dash between blanks, a colon before a blank. An opening bracket is a
# separator only when it opens a time or a level followed by more (`_opens`).
_SEP = re.compile(r"(?:[ \t]+|[\]|,;})>]|(?<=[ \t])--?(?=[ \t])|:(?=[ \t]|$))*")
# A bracket holding one word, maybe padded: a level where the word is one.
_WORD_BRACKET = re.compile(r"([\[(<{]) *([A-Za-z]+) *([\])>}])")
_CLOSER = {"[": "]", "(": ")", "{": "}", "<": ">"}
# A message code whose middle part is a syslog severity digit (Cisco IOS).
_MNEMONIC = re.compile(r"%[A-Z0-9_]+-[0-7]-[A-Za-z0-9_]+")
# A column of these marks, holding a notice or a warning mark, is a level column (Redis' layout).
_LEVEL_MARKS = {".": "DEBUG", "-": "DEBUG", "*": "INFO", "#": "WARN"}
_LEADING = re.compile(r"[*]")

_REGEX = {
    "level": r"[A-Za-z]+",
    "number": r"#?\d+",
    "program": r"[\w.$/@#%-]+(?: *\(\s*[^()\s]*\s*\))?(?:\[\d+\])?",
    "logger": r"[A-Za-z_$][\w$-]*(?:[.$/][\w$-]+)+",
    "word": r"[^\s\[\]|;,{}<>]*[^\s\[\]|;,{}<>:]",
    "mark": r"[*#.+~!-]",
    "epoch": r"\d+(?:\.\d+)?",
}
# Shapes that mark a header wherever they stand; other fields belong to it only when a later one does, or when a
# separator mark or padding follows them.
_ANCHORS = {"time", "epoch", "level", "bracket", "program"}


@dataclass(frozen=True)
class Field:
    kind: str  # time, epoch, level, number, program, logger, word, mark, bracket
    detail: str  # the time shape, the bracket's opening character; else ""
    regex: str
    formats: tuple[str, ...]  # time formats of a time
    sep: str  # the separator before the field, blanks removed (" " when it is only blanks)
    padded: bool  # the separator before the field holds two or more blanks or a tab
    text: str


def _time_at(line: str, pos: int) -> Optional[tuple[int, str, tuple[str, ...]]]:
    """A date and time, a time of day, or an epoch number at `pos`: its end, regex and time formats."""
    c = line[pos: pos + 1]
    # Every time starts with a digit or with the capital of a month name.
    if not ("0" <= c <= "9" or "A" <= c <= "Z"):
        return None
    m = _EPOCH.match(line, pos)
    if m:
        text = m.group(0)
        if "." in text:
            return m.end(), r"\d{10}\.\d{1,9}", ("%s.%f",)
        return m.end(), r"\d{%d}" % len(text), ("%s",)
    for rx, date_rx, fmts, need_time in _DATE_RX if c <= "9" else _MONTH_DATE_RX:
        m = rx.match(line, pos)
        if not m:
            continue
        end, regex, formats = m.end(), date_rx, fmts
        timed = False
        for join_rx, join_regex, join_fmt in _JOINS:
            j = join_rx.match(line, end)
            if not j:
                continue
            for time_rx, time_regex, time_fmt in _TIMES:
                t = time_rx.match(line, j.end())
                # A compact time only after a compact date; a dotted time only after a dash.
                if t and (time_fmt != "%H%M%S" or date_rx.startswith(r"\d{6}") or date_rx.startswith(r"\d{8}")) \
                        and (time_fmt != "%H.%M.%S" or join_fmt == "-"):
                    end, regex = t.end(), regex + join_regex + time_regex
                    formats = tuple(f + join_fmt + time_fmt for f in formats)
                    timed = True
                    break
            if timed:
                break
        if need_time and not timed:
            continue
        return _fraction_and_zone(line, end, regex, formats) if timed else (end, regex, formats)
    m = _TIMES[0][0].match(line, pos)
    if m:
        return _fraction_and_zone(line, m.end(), _TIMES[0][1], (_TIMES[0][2],))
    return None


def _fraction_and_zone(line: str, end: int, regex: str, formats: tuple[str, ...]) -> tuple[int, str, tuple[str, ...]]:
    f = _FRACTION.match(line, end)
    if f:
        end, regex = f.end(), regex + re.escape(f.group(1)) + r"\d{1,9}"
        formats = tuple(fmt + f.group(1) + "%f" for fmt in formats)
    for zone_rx, zone_regex, zone_fmt in _ZONES:
        z = zone_rx.match(line, end)
        if z:
            return z.end(), regex + zone_regex, tuple(fmt + zone_fmt for fmt in formats)
    return end, regex, formats


def _opens(line: str, pos: int) -> bool:
    """Whether a bracket at `pos` holds a time, or a level and more, first: then it is read as a separator."""
    if _WORD_BRACKET.match(line, pos):
        return False
    inner = pos + 1
    while inner < len(line) and line[inner] == " ":
        inner += 1
    return _time_at(line, inner) is not None or bool(_LEVEL.match(line, inner))


def fields_of(line: str) -> list[Field]:
    """The leading fields of a line."""
    out: list[Field] = []
    pos = 0
    while len(out) < _MAX_FIELDS and pos < len(line):
        start = pos
        if not out:
            lead = _LEADING.match(line)
            pos = lead.end() if lead else 0
        s = _SEP.match(line, pos)
        pos = s.end() if s else pos
        if out and out[-1].kind == "level" and line.startswith("/", pos):
            pos += 1
        # A bracket that opens a time or a level is a separator.
        while pos < len(line) and line[pos] in "[({<" and _opens(line, pos):
            pos += 1
        if pos >= len(line):
            break
        # Fields are apart by a separator, but for brackets.
        if out and pos == start and line[pos - 1] not in "])}>" and line[pos] not in "[({<":
            break
        raw = line[start:pos]
        sep = re.sub(r"[ \t]+", "", raw) or (" " if raw else "")
        field = _field_at(line, pos, sep, "\t" in raw or "  " in raw)
        if field is None:
            break
        out.append(field)
        pos += len(field.text)
    return out


def _field_at(line: str, pos: int, sep: str, padded: bool) -> Optional[Field]:
    def make(kind: str, end: int, regex: str, detail: str = "", formats: tuple[str, ...] = ()) -> Field:
        return Field(kind, detail, regex, formats, sep, padded, line[pos:end])

    c = line[pos]
    if c in _BRACKETS:
        w = _WORD_BRACKET.match(line, pos)
        if w and _CLOSER[w.group(1)] == w.group(3):
            # One word in brackets: a level, or a thread or module name.
            level = bool(_LEVEL.fullmatch(w.group(2)))
            return make("bracket", w.end(), _BRACKET_REGEX[c], c + ("level" if level else "word"))
        m = _BRACKETS[c].match(line, pos)
        return make("bracket", m.end(), _BRACKET_REGEX[c], c) if m else None
    t = _time_at(line, pos)
    if t is not None and _ends_field(line, t[0]):
        end, regex, formats = t
        kind = "epoch" if formats[0].startswith("%s") else "time"
        return make(kind, end, regex, formats[0], formats)
    m = _LEVEL.match(line, pos)
    if m and _ends_field(line, m.end()):
        return make("level", m.end(), _REGEX["level"])
    for kind, rx in (("number", _NUMBER), ("program", _PROG), ("logger", _DOTTED), ("mark", _MARK), ("word", _WORD)):
        m = rx.match(line, pos)
        if m and m.end() > pos:
            return make(kind, m.end(), _REGEX[kind])
    return None


def _ends_field(line: str, end: int) -> bool:
    return end == len(line) or line[end] in " \t[]|,;)>}/" or (line[end] == ":" and line[end + 1: end + 2] in ("", " ", "\t"))


@dataclass(frozen=True)
class Column:
    kind: str
    regex: str
    formats: tuple[str, ...]
    sep: str
    padded: bool
    # Literal regexes around the field's group (a level inside its brackets).
    wrap: Optional[tuple[str, str]] = None
    # Level words of the column that the engine does not read by itself (alias, level name).
    levels: tuple[tuple[str, str], ...] = ()


def _sep_regex(sep: str, first: bool) -> str:
    if sep == "":
        return ""
    if sep == " ":
        return r"[ \t]+"
    inner = r"[ \t]*".join(re.escape(ch) for ch in sep)
    return (r"[ \t]*" if not first else "") + inner + r"[ \t]*"


def _logger_like(f: Field) -> bool:
    # A dotted name of three parts or more (a package path), or one with a `$`, reads as a logger.
    return f.kind == "logger" and (f.text.count(".") >= 2 or "$" in f.text)


def infer_columns(lines: Sequence[str]) -> tuple[list[Column], str, bool]:
    """The header columns nearly every line shares, the separator after them and whether it is padded."""
    rows = [fields_of(ln) for ln in lines]
    need = SHARED * len(rows)
    columns: list[Column] = []
    members: list[list[Field]] = []
    alive = list(range(len(rows)))
    widened = False
    for j in range(_MAX_FIELDS):
        here = [i for i in alive if len(rows[i]) > j]
        if len(here) < need:
            break
        sep, count = Counter(rows[i][j].sep for i in here).most_common(1)[0]
        if count < need:
            # A separator mark that nearly every line reaches one or two words later: the field before it may hold
            # those words (a program name with a suffix, `app.exe *64 - message`).
            if j and sep not in (" ", "") and sum(1 for i in here if _reaches(rows[i], j, sep)) >= need:
                widened = True
            break
        same = [i for i in here if rows[i][j].sep == sep]
        column = _column([rows[i][j] for i in same], sep)
        if column is None:
            break
        if column.kind in ("time", "epoch"):
            same = [i for i in same if rows[i][j].kind == column.kind and rows[i][j].formats == column.formats]
        elif column.kind == "bracket" or column.wrap and column.kind != "severity":
            same = [i for i in same if rows[i][j].kind == "bracket"]
        else:
            same = [i for i in same if rows[i][j].kind not in ("time", "epoch", "bracket")]
        if len(same) < need:
            break
        alive = same
        columns.append(column)
        members.append([rows[i][j] for i in same])

    def after(j: int) -> tuple[str, bool]:
        """The separator after column j and whether it is padded on nearly every line."""
        if j + 1 < len(columns):
            return columns[j + 1].sep, columns[j + 1].padded
        tail = [rows[i][j + 1] for i in alive if len(rows[i]) > j + 1]
        if len(tail) < need:
            return " ", False
        sep, _ = Counter(f.sep for f in tail).most_common(1)[0]
        return sep, sum(f.padded for f in tail) >= SHARED * len(tail)

    # Strong marks of a header (a time, a level, a bracket, a program name) take in every column before them; weak
    # ones (a logger name, a mark, a padded number, a field followed by a separator mark or padding) only extend a
    # header that reaches up to them, so that the fixed columns of an access log's message stay in the message.
    end = 0
    for j, column in enumerate(columns):
        sep, padded = after(j)
        if column.kind in _ANCHORS or column.wrap is not None:
            end = j + 1
        elif end == j and (column.kind == "mark" or (column.kind == "logger" and all(
                _logger_like(f) for f in members[j])) or (
                column.kind == "number" and (column.padded or _flag(members[j]))) or sep not in (" ", "") or padded):
            end = j + 1
    if end == 0:
        return [], " ", False
    sep, padded = after(end - 1)
    if widened and end == len(columns):
        last = columns[-1]
        columns[-1] = Column(last.kind, last.regex + _EXTRA_WORDS, last.formats, last.sep, last.padded, last.wrap,
                             last.levels)
    return columns[:end], sep, padded


# Up to two more words of a field that a separator mark ends (`_reaches`).
_EXTRA_WORDS = r"(?:[ \t]+[^\s\[\]|;,{}<>]+){0,2}?"


def _reaches(row: list[Field], j: int, sep: str) -> bool:
    """Whether the separator `sep` comes before field j of a row, or one or two blank-separated words later."""
    for k in range(j, min(j + 3, len(row))):
        if row[k].sep == sep:
            return True
        if row[k].sep != " " or row[k].kind in ("time", "epoch", "bracket"):
            return False
    return False


def _flag(fields: list[Field]) -> bool:
    """A column of one or two small numbers on every line (a flag or a fixed code after the header), which no message
    would start with so regularly."""
    return len({f.text for f in fields}) <= 2 and all(len(f.text) <= 2 for f in fields)


def _column(fields: list[Field], sep: str) -> Optional[Column]:
    kinds = Counter(f.kind for f in fields)
    padded = sum(f.padded for f in fields) >= SHARED * len(fields)
    top = kinds.most_common(1)[0][0]
    if top in ("time", "epoch"):
        formats = Counter(f.formats for f in fields if f.kind == top).most_common(1)[0][0]
        regexes = sorted({f.regex for f in fields if f.formats == formats})
        return Column(top, "|".join(regexes), formats, sep, padded)
    if top == "bracket":
        brackets = [f for f in fields if f.kind == "bracket"]
        opener = Counter(f.detail[:1] for f in brackets).most_common(1)[0][0]
        words = [f for f in brackets if f.detail[1:] in ("level", "word")]
        levels = sum(f.detail[1:] == "level" for f in brackets)
        if len(words) >= SHARED * len(brackets) and levels >= 0.3 * len(brackets):
            # One word in brackets, often a level word: the level inside its brackets.
            return Column("level", _REGEX["level"], (), sep, padded,
                          (re.escape(opener) + " *", " *" + re.escape(_CLOSER[opener])))
        return Column("bracket", _BRACKET_REGEX[opener], (), sep, padded)
    if kinds["time"] or kinds["epoch"] or kinds["bracket"]:
        return None
    # A bare column of words, most of them level words (the others: levels the engine does not know).
    if kinds["level"] > 0.6 * len(fields) and all(f.text.isalpha() for f in fields):
        return Column("level", _REGEX["level"], (), sep, padded)
    if set(kinds) == {"number"}:
        return Column("number", _REGEX["number"], (), sep, padded)
    if set(kinds) == {"mark"} or kinds["mark"] and set(kinds) <= {"mark", "word"} and all(
            len(f.text) == 1 for f in fields):
        marks = {f.text for f in fields}
        if marks <= set(_LEVEL_MARKS) and marks & {"*", "#"}:
            # Redis' level marks: debug, verbose, notice, warning.
            return Column("level", r"[.*#-]", (), sep, padded, levels=tuple(_LEVEL_MARKS.items()))
        return Column("mark", _REGEX["mark"], (), sep, padded)
    if kinds["program"] == len(fields) and all(_MNEMONIC.fullmatch(f.text) for f in fields):
        # Cisco's %FACILITY-SEVERITY-MNEMONIC: the severity digit is the level (a syslog severity).
        return Column("severity", "[0-7]", (), sep, padded, (r"%[A-Z0-9_]+-", r"-[A-Za-z0-9_]+"))
    if kinds["program"] * 2 >= len(fields):
        return Column("program", _REGEX["program"], (), sep, padded)
    if set(kinds) == {"logger"}:
        return Column("logger", _REGEX["logger"], (), sep, padded)
    return Column("word", _REGEX["word"], (), sep, padded)


@dataclass(frozen=True)
class InferredHeader:
    pattern: str
    ts_formats: tuple[Optional[str], ...]
    names: tuple[str, ...]
    levels: tuple[tuple[str, str], ...] = ()


def infer_header(lines: Sequence[str]) -> Optional[InferredHeader]:
    """The header nearly every line shares, as a regex with `time`, `level` and `message` groups; None when it
    holds neither a time, nor a level, nor a program name."""
    sample = list(lines[:INFER_LINES])
    if not sample:
        return None
    columns, sep, padded = infer_columns(sample)
    if not any(c.kind in ("time", "epoch", "level", "severity", "program") for c in columns):
        return None
    parts = ["^"]
    names: list[str] = []
    taken: set[str] = set()
    ts_formats: tuple[Optional[str], ...] = (None,)
    levels: tuple[tuple[str, str], ...] = ()
    for j, c in enumerate(columns):
        parts.append(_sep_regex(c.sep, j == 0))
        group = {"time": "time", "epoch": "time", "level": "level", "severity": "level", "program": "program",
                 "logger": "logger"}.get(c.kind)
        before, after = c.wrap or ("", "")
        if group and group not in taken:
            taken.add(group)
            parts.append(f"{before}(?P<{group}>{c.regex}){after}")
            if group == "time":
                ts_formats = c.formats
            if group == "level":
                levels = c.levels
        else:
            parts.append(f"{before}(?:{c.regex}){after}")
        names.append(c.kind)
    parts.append(_sep_regex(sep, False) if sep != " " else r"[ \t]+")
    parts.append("(?P<message>.*)")
    return InferredHeader("".join(parts), ts_formats, tuple(names), levels)
