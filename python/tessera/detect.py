"""Recognising the layout of a log file from a sample of its first lines.

`detect_format(path)` reads the start of a file (plain, gzip or zstd), tries a library of common header layouts,
JSON lines and logfmt-like lines, and, when no layout fits, infers a header from the shapes of the leading fields.
The layout that explains the largest share of the sample wins (on ties the more specific one, which comes first in
the library). Lines that do not start with the chosen header but follow one, and look like the continuation of a
record (indented lines, stack traces, exception lines), make the format multi-line with the header as the record
start. When nothing explains a clear majority of the sample, the result is the plain format.

The result is a `DetectedFormat`; `to_request()` gives the `format` dict of a mining request, in which the group
that holds the message is always named `message` (and the time and level groups `time` and `level`).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import glob
import gzip
import json
import os
import re
import shlex
import subprocess
from collections import Counter
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence

__all__ = ["DetectedFormat", "Layout", "LAYOUTS", "detect_format", "detect_sample", "read_sample"]

# How much of the input is looked at: whichever limit comes first.
SAMPLE_BYTES = 1 << 20
SAMPLE_LINES = 2000

# Layouts are first scored on the head of the sample; the best few are then scored on all of it.
HEAD_LINES = 200
FINALISTS = 6
# The engine checks the chosen layout's time formats on this head of the sample.
ENGINE_LINES = 256
ENGINE_BYTES = 64 << 10
# Only this many bytes of each line are scored.
MAX_SCORED_LINE = 4096
# The inferred header is learnt from this many lines.
INFER_LINES = 500

# A layout must explain at least this share of the sample's non-blank lines to be chosen.
MAJORITY = 0.6
# ... and at least this share of them must be header lines (not only continuation lines).
MIN_HEADER_SHARE = 0.05

# Level words the engine maps to a level, longest alternatives first so that the regex takes the whole word.
LEVEL = r"(?i:TRACE|DEBUG|INFO|NOTICE|WARNING|WARN|ERROR|ERR|FATAL|CRITICAL|CRIT|ALERT|EMERG|PANIC)"
# ISO 8601 date and time, as the engine's automatic time form reads it.
ISO = r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d{1,9})?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?"

_GZIP_MAGIC = b"\x1f\x8b"
_ZSTD_MAGIC = b"\x28\xb5\x2f\xfd"


@dataclass(frozen=True)
class Layout:
    """A named header layout: a regex whose `message` group holds the message, with optional `time` and `level`
    groups, and the time formats worth trying on its `time` group (None: the engine's automatic ISO form only)."""

    name: str
    pattern: str
    ts_formats: tuple = (None,)
    description: str = ""

    @property
    def regex(self) -> re.Pattern:
        return _compiled(self.pattern)

    def groups(self) -> tuple[Optional[str], Optional[str]]:
        names = self.regex.groupindex
        return ("time" if "time" in names else None, "level" if "level" in names else None)


_cache: dict[str, re.Pattern] = {}


def _compiled(pattern: str) -> re.Pattern:
    rx = _cache.get(pattern)
    if rx is None:
        rx = _cache[pattern] = re.compile(pattern)
    return rx


# The library, most specific first: on equal shares the earlier layout wins.
LAYOUTS: tuple[Layout, ...] = (
    Layout("rfc5424-syslog",
           r"^<(?P<pri>\d{1,3})>(?P<version>\d{1,2}) (?P<time>\S+) (?P<host>\S+) (?P<app>\S+) (?P<procid>\S+) "
           r"(?P<msgid>\S+) (?P<sd>-|(?:\[(?:[^\]\\]|\\.)*\])+)(?: (?P<message>.*))?",
           description="syslog, RFC 5424"),
    Layout("spring-boot",
           rf"^(?P<time>{ISO})\s+(?P<level>{LEVEL})\s+(?P<pid>\d+) --- (?:\[(?P<app>[^\]]*)\] )?"
           r"\[\s*(?P<thread>[^\]]*)\]\s+(?P<logger>\S+)\s*: (?P<message>.*)",
           description="Spring Boot console layout"),
    Layout("apache-error",
           r"^\[[A-Z][a-z]{2} (?P<time>[A-Z][a-z]{2} [ \d]?\d \d{2}:\d{2}:\d{2}(?:\.\d+)? \d{4})\] "
           r"\[(?:(?P<module>[^:\]\s]+):)?(?P<level>\w+)\] (?:\[pid (?P<pid>\d+)(?::tid (?P<tid>\d+))?\] )?"
           r"(?P<message>.*)",
           ("%b %e %H:%M:%S.%f %Y", "%b %e %H:%M:%S %Y"), "Apache error log"),
    Layout("nginx-error",
           r"^(?P<time>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) \[(?P<level>\w+)\] (?P<pid>\d+)#(?P<tid>\d+): "
           r"(?:\*(?P<connection>\d+) )?(?P<message>.*)",
           ("%Y/%m/%d %H:%M:%S",), "nginx error log"),
    Layout("access-log",
           r"^(?P<client>\S+) (?P<ident>\S+) (?P<user>\S+) \[(?P<time>\d{1,2}/[A-Za-z]{3}/\d{4}:\d{2}:\d{2}:\d{2}"
           r"(?: [+-]\d{4})?)\] (?P<message>\"[^\"]*\" \d{3} .*)",
           ("%d/%b/%Y:%H:%M:%S %z", "%d/%b/%Y:%H:%M:%S"), "Apache/nginx access log (common or combined)"),
    Layout("klog",
           r"^(?P<severity>[IWEF])(?P<time>\d{4} \d{2}:\d{2}:\d{2}\.\d{6})\s+(?P<tid>\d+) "
           r"(?P<source>[^\s\]]+)\] (?P<message>.*)",
           ("%m%d %H:%M:%S.%f",), "Kubernetes klog"),
    Layout("logcat",
           r"^(?P<time>\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\s+(?P<pid>\d+)\s+(?P<tid>\d+) (?P<priority>[VDIWEFA]) "
           r"(?P<tag>[^:]*?)\s*: (?P<message>.*)",
           ("%m-%d %H:%M:%S.%f",), "Android logcat (threadtime)"),
    Layout("logcat-brief",
           r"^(?P<priority>[VDIWEFA])/(?P<tag>[^(]*?)\(\s*(?P<pid>\d+)\): (?P<message>.*)",
           description="Android logcat (brief)"),
    Layout("syslog",
           r"^(?:<(?P<pri>\d{1,3})>)?(?P<time>[A-Z][a-z]{2} [ \d]?\d \d{2}:\d{2}:\d{2}(?:\.\d{1,9})?) (?P<host>\S+) "
           r"(?P<program>[^\s\[:]+)(?:\[(?P<pid>\d+)\])?: (?P<message>.*)",
           ("%b %e %H:%M:%S", "%b %e %H:%M:%S.%f"), "syslog, BSD form (also journal short output)"),
    Layout("syslog-iso",
           rf"^(?:<(?P<pri>\d{{1,3}})>)?(?P<time>{ISO}) (?P<host>\S+) (?P<program>[^\s\[:]+)(?:\[(?P<pid>\d+)\])?: "
           r"(?P<message>.*)",
           description="syslog with ISO time (rsyslog, journal short-iso output)"),
    Layout("gunicorn",
           r"^\[(?P<time>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{4})\] \[(?P<pid>\d+)\] \[(?P<level>\w+)\] "
           r"(?P<message>.*)",
           ("%Y-%m-%d %H:%M:%S %z",), "date, time, [pid] and [level] (gunicorn)"),
    Layout("serilog",
           rf"^(?P<time>{ISO}(?: [+-]\d{{2}}:\d{{2}})?) \[(?P<level>VRB|DBG|INF|WRN|ERR|FTL)\] (?P<message>.*)",
           ("%Y-%m-%d %H:%M:%S.%f %z", "%Y-%m-%d %H:%M:%S %z"), ".NET Serilog file layout"),
    Layout("serilog-console",
           r"^\[(?P<time>\d{2}:\d{2}:\d{2}) (?P<level>VRB|DBG|INF|WRN|ERR|FTL)\] (?P<message>.*)",
           ("%H:%M:%S",), ".NET Serilog console layout"),
    Layout("nlog",
           r"^(?P<time>\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d+)\|(?P<level>\w+)\|(?P<logger>[^|]*)\|(?P<message>.*)",
           description=".NET NLog default layout"),
    Layout("dotnet-console",
           r"^(?P<level>trce|dbug|info|warn|fail|crit): (?P<message>\S+\[\d+\].*)",
           description=".NET Microsoft.Extensions.Logging console layout"),
    Layout("python-logging",
           rf"^(?P<time>\d{{4}}-\d{{2}}-\d{{2}} \d{{2}}:\d{{2}}:\d{{2}}(?:,\d{{3}})?) - (?P<logger>\S+) - "
           rf"(?P<level>{LEVEL}) - (?P<message>.*)",
           description="Python logging (time - name - level - message)"),
    Layout("loguru",
           rf"^(?P<time>{ISO}) \| (?P<level>[A-Z]+)\s*\| (?P<source>\S+) - (?P<message>.*)",
           description="Python loguru default layout"),
    Layout("zap-console",
           rf"^(?P<time>{ISO}|\d+\.\d+)\t(?P<level>{LEVEL}|DPANIC)\t(?:(?P<caller>[^\t]+\.go:\d+)\t)?"
           r"(?P<message>.*)",
           description="Go zap console layout"),
    Layout("java-logback",
           rf"^(?P<time>(?:\d{{4}}-\d{{2}}-\d{{2}}[T ])?\d{{2}}:\d{{2}}:\d{{2}}[.,]\d{{3}}) \[(?P<thread>[^\]]*)\] "
           rf"(?P<level>{LEVEL})\s+(?P<logger>\S+) - (?P<message>.*)",
           ("%H:%M:%S.%f",), "Java logback/log4j2 default layout"),
    Layout("log4j-ttcc",
           rf"^(?P<elapsed>\d+) \[(?P<thread>[^\]]*)\] (?P<level>{LEVEL})\s+(?P<logger>\S+) +(?:\S+ +)?- "
           r"(?P<message>.*)",
           description="Java log4j TTCC layout"),
    Layout("iso-pid-level-component",
           rf"^(?P<time>{ISO})\s+\[?(?P<pid>\d+)\]?\s+\[?(?P<level>{LEVEL})\]?\s+"
           r"\[?(?P<component>[\w.$/-]+)\]?:?\s+(?P<message>.*)",
           description="date, time, pid, level and component"),
    Layout("iso-level-thread-component",
           rf"^(?P<time>{ISO})\s+\[?(?P<level>{LEVEL})\]?\s+\[(?P<thread>[^\]]*)\]\s+"
           r"(?P<component>[\w.$/-]+):\s+(?P<message>.*)",
           description="date, time, level, [thread] and component:"),
    Layout("iso-level-thread",
           rf"^(?P<time>{ISO})\s+\[?(?P<level>{LEVEL})\]?\s+\[(?P<thread>[^\]]*)\]\s+(?P<message>.*)",
           description="date, time, level and [thread]"),
    Layout("iso-level-component",
           rf"^(?P<time>{ISO})\s+\[?(?P<level>{LEVEL})\]?\s+"
           r"(?:\[(?P<component>[^\]\s]+)\]:?|(?P<name>[\w.$/-]+):)\s+(?P<message>.*)",
           description="date, time, level and component"),
    Layout("hdfs",
           rf"^(?P<time>\d{{6}} \d{{6}}) (?P<pid>\d+) (?P<level>{LEVEL}) (?P<component>[\w.$/-]+): (?P<message>.*)",
           ("%y%m%d %H%M%S",), "compact date, time, pid, level and component:"),
    Layout("iso-level",
           rf"^\[?(?P<time>{ISO})\]?\s+\[?(?P<level>{LEVEL})\]?:?\s+(?P<message>.*)",
           description="ISO 8601 time and level"),
    Layout("level-iso",
           rf"^\[?(?P<level>{LEVEL})\]?:?\s+\[?(?P<time>{ISO})\]?:?\s+(?P<message>.*)",
           description="level and ISO 8601 time"),
    Layout("go-log",
           r"^(?P<time>\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}(?:\.\d{1,9})?) (?:(?P<file>[\w./-]+\.go:\d+): )?"
           r"(?P<message>.*)",
           ("%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M:%S.%f"), "Go standard log package"),
    Layout("python-basic",
           rf"^(?P<level>{LEVEL}):(?P<logger>[^:\s]+):(?P<message>.*)",
           description="Python logging basicConfig layout (LEVEL:name:message)"),
    Layout("level-message",
           rf"^\[?(?P<level>{LEVEL})\]?:?\s+(?P<message>.*)",
           description="level word, then the message (winston simple and the like)"),
    Layout("iso-time",
           rf"^\[?(?P<time>{ISO})\]?:?\s+(?P<message>.*)",
           description="ISO 8601 time, then the message"),
)

# Lines that continue a record rather than start one: indented lines, stack traces, exception lines.
CONTINUATION = re.compile(
    r"^(?:\s|Traceback \(most recent call last\)|Caused by\b|Suppressed:|During handling of the above exception"
    r"|The above exception was|\.\.\. ?\d+ (?:more|common frames omitted)"
    r"|[\w$]+(?:\.[\w$]+)*(?:Error|Exception|Throwable|Exit|Interrupt|Warning|Failure)\b"
    r"|goroutine \d+ |panic: |Exception in thread |[}\])])")

# JSON member names tried for the message, the time and the level, in order of preference.
JSON_MESSAGE_KEYS = ("message", "msg", "MESSAGE", "log", "@message", "short_message", "@m", "text", "body",
                     "event", "Message", "@mt")
JSON_TIME_KEYS = ("time", "timestamp", "ts", "@timestamp", "__REALTIME_TIMESTAMP", "datetime", "date", "@t", "t",
                  "Timestamp", "asctime", "time_local")
JSON_LEVEL_KEYS = ("level", "severity", "lvl", "levelname", "loglevel", "PRIORITY", "log.level", "@l", "Level",
                   "severity_text")

_LOGFMT_PAIR = re.compile(r'([\w.@/-]+)=("(?:[^"\\]|\\.)*"|[^\s"]*)(?:\s+|$)')
_LOGFMT_START = re.compile(r"[\w.@/-]+=")
_LOGFMT_TIME_KEYS = ("time", "ts", "t", "timestamp", "date", "datetime", "@timestamp")
_LOGFMT_LEVEL_KEYS = ("level", "lvl", "severity", "loglevel")


@dataclass
class DetectedFormat:
    """The format chosen for a log: its layout name, the request `format` dict it stands for, and how well it
    explained the sample."""

    name: str
    kind: str
    description: str = ""
    pattern: Optional[str] = None
    time_group: Optional[str] = None
    level_group: Optional[str] = None
    message_keys: list = field(default_factory=list)
    time_keys: list = field(default_factory=list)
    level_keys: list = field(default_factory=list)
    join_unterminated: bool = False
    ts_format: Optional[str] = None
    multiline: bool = False
    explained: int = 0
    lines: int = 0
    note: str = ""

    @property
    def message_group(self) -> Optional[str]:
        return "message" if self.kind == "regex" else None

    @property
    def share(self) -> float:
        return self.explained / self.lines if self.lines else 0.0

    def to_request(self) -> dict:
        """The `format` dict of a mining request."""
        if self.kind == "regex":
            fmt = {"kind": "regex", "pattern": self.pattern, "message_group": "message",
                   "time_group": self.time_group, "level_group": self.level_group}
        elif self.kind == "json":
            fmt = {"kind": "json", "message_keys": list(self.message_keys), "time_keys": list(self.time_keys),
                   "level_keys": list(self.level_keys), "join_unterminated": self.join_unterminated}
        else:
            fmt = {"kind": "plain", "record_start": None}
        fmt["ts_format"] = self.ts_format
        fmt["multiline"] = self.multiline
        return fmt

    def command_line(self) -> list[str]:
        """The `tessera mine` options that give this format explicitly (and skip detection)."""
        if self.kind == "regex":
            args = ["--format", "regex", "--pattern", self.pattern, "--message-group", "message"]
            if self.time_group:
                args += ["--time-group", self.time_group]
            if self.level_group:
                args += ["--level-group", self.level_group]
        elif self.kind == "json":
            args = ["--format", "json"]
            for option, keys in (("--message-key", self.message_keys), ("--time-key", self.time_keys),
                                 ("--level-key", self.level_keys)):
                for key in keys:
                    args += [option, key]
            if self.join_unterminated:
                args.append("--join-unterminated")
        else:
            args = ["--format", "plain"]
        if self.ts_format:
            args += ["--ts-format", self.ts_format]
        if self.multiline:
            args.append("--multiline")
        return args

    def describe(self) -> str:
        """Several lines for a person: the layout, what it explained, the regex and the explicit options."""
        head = f"format     {self.name}"
        if self.description:
            head += f" ({self.description})"
        lines = [head]
        if self.kind == "plain":
            lines.append(f"           {self.note or 'no layout explains a clear majority of the sample'}: "
                         "each line is a record")
        else:
            lines.append(f"           explains {self.share:.1%} of {self.lines:,} sample lines"
                         + (", multi-line records" if self.multiline else ""))
        if self.pattern:
            lines.append(f"           regex {self.pattern}")
        if self.ts_format:
            lines.append(f"           time format {self.ts_format}")
        lines.append("           to skip detection: " + " ".join(shlex.quote(a) for a in self.command_line()))
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.describe()


# ---------------------------------------------------------------------------------------------------------------
# Reading the sample


def _zstd_library():
    names = []
    here = os.path.dirname(os.path.abspath(__file__))
    # A repaired wheel keeps its bundled libraries beside the package.
    names += sorted(glob.glob(os.path.join(here, "..", "tessera*.libs", "libzstd*.so*")))
    found = ctypes.util.find_library("zstd")
    if found:
        names.append(found)
    names.append("libzstd.so.1")
    for name in names:
        try:
            lib = ctypes.CDLL(name)
            lib.ZSTD_createDCtx.restype = ctypes.c_void_p
            lib.ZSTD_freeDCtx.argtypes = [ctypes.c_void_p]
            lib.ZSTD_decompressStream.restype = ctypes.c_size_t
            lib.ZSTD_decompressStream.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
            lib.ZSTD_isError.argtypes = [ctypes.c_size_t]
            lib.ZSTD_getErrorName.restype = ctypes.c_char_p
            lib.ZSTD_getErrorName.argtypes = [ctypes.c_size_t]
            return lib
        except (OSError, AttributeError):
            continue
    return None


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("size", ctypes.c_size_t), ("pos", ctypes.c_size_t)]


def _read_zstd(f, limit: int) -> bytes:
    lib = _zstd_library()
    if lib is None:
        return _read_zstd_command(f.name, limit)
    ctx = lib.ZSTD_createDCtx()
    if not ctx:
        raise MemoryError("cannot start the zstd decoder")
    out = ctypes.create_string_buffer(limit)
    outbuf = _Buffer(ctypes.cast(out, ctypes.c_void_p), limit, 0)
    try:
        while outbuf.pos < limit:
            chunk = f.read(1 << 16)
            if not chunk:
                break
            src = ctypes.create_string_buffer(chunk, len(chunk))
            inbuf = _Buffer(ctypes.cast(src, ctypes.c_void_p), len(chunk), 0)
            while inbuf.pos < inbuf.size and outbuf.pos < limit:
                rc = lib.ZSTD_decompressStream(ctx, ctypes.byref(outbuf), ctypes.byref(inbuf))
                if lib.ZSTD_isError(rc):
                    # A corrupt stream still yields what was decoded before the fault.
                    return out.raw[: outbuf.pos]
                if rc == 0 and inbuf.pos == inbuf.size:
                    break
    finally:
        lib.ZSTD_freeDCtx(ctx)
    return out.raw[: outbuf.pos]


def _read_zstd_command(path: str, limit: int) -> bytes:
    try:
        proc = subprocess.Popen(["zstd", "-dcq", "--", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        return b""
    try:
        data = proc.stdout.read(limit)
    finally:
        proc.kill()
        proc.wait()
    return data


def read_sample(path: str, limit: int = SAMPLE_BYTES) -> bytes:
    """The first `limit` bytes of a log file's content, decompressed when the file is gzip or zstd (recognised by
    their magic bytes, as the engine does). Only the start of the file is read."""
    with open(path, "rb") as f:
        magic = f.read(4)
        f.seek(0)
        if magic[:2] == _GZIP_MAGIC:
            try:
                with gzip.GzipFile(fileobj=f) as z:
                    return z.read(limit)
            except (OSError, EOFError):
                # A truncated or corrupt stream: keep what decodes.
                f.seek(0)
                return _read_gzip_prefix(f, limit)
        if magic == _ZSTD_MAGIC:
            return _read_zstd(f, limit)
        return f.read(limit)


def _read_gzip_prefix(f, limit: int) -> bytes:
    import zlib

    d = zlib.decompressobj(16 + zlib.MAX_WBITS)
    out = bytearray()
    while len(out) < limit:
        chunk = f.read(1 << 16)
        if not chunk:
            break
        try:
            out += d.decompress(chunk, limit - len(out))
        except zlib.error:
            break
    return bytes(out[:limit])


def sample_lines(data: bytes, truncated: bool, max_lines: int = SAMPLE_LINES) -> list[str]:
    """The sample cut into lines as the engine cuts them (byte-order mark and carriage returns removed), blank
    lines dropped; an incomplete last line is dropped when the sample was cut short."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    raw = data.split(b"\n")
    if truncated and len(raw) > 1:
        raw.pop()
    lines = []
    for line in raw[: max_lines]:
        if line.endswith(b"\r"):
            line = line[:-1]
        if line.strip(b" \t\n\x0b\x0c\r"):
            # Headers sit at the start of a line; a bounded prefix keeps the backtracking matcher cheap on
            # pathological lines.
            lines.append(line[:MAX_SCORED_LINE].decode("utf-8", "replace"))
    return lines


# ---------------------------------------------------------------------------------------------------------------
# Scoring


@dataclass
class _Score:
    explained: int
    header: int
    continuation: int


def _score(regex: re.Pattern, lines: Sequence[str]) -> _Score:
    header = continuation = 0
    started = False
    match = regex.match
    cont = CONTINUATION.match
    for line in lines:
        if match(line):
            header += 1
            started = True
        elif started and cont(line):
            continuation += 1
    return _Score(header + continuation, header, continuation)


def _fits(score: _Score, n: int) -> bool:
    return score.header >= 1 and score.header >= MIN_HEADER_SHARE * n and score.explained >= MAJORITY * n


def _detect_json(lines: Sequence[str]) -> Optional[DetectedFormat]:
    objects = []
    for line in lines:
        s = line.strip()
        if not s.startswith("{"):
            continue
        try:
            value = json.loads(s)
        except ValueError:
            continue
        if isinstance(value, dict):
            objects.append(value)
    if len(objects) < MAJORITY * len(lines):
        return None

    def best(keys: Iterable[str]) -> Optional[str]:
        counts = Counter(k for obj in objects for k in keys if k in obj)
        if not counts:
            return None
        top = max(counts.values())
        return next(k for k in keys if counts.get(k) == top)

    message = best(JSON_MESSAGE_KEYS)
    if message is None:
        return None
    with_message = [obj for obj in objects if message in obj]
    time_key, level_key = best(JSON_TIME_KEYS), best(JSON_LEVEL_KEYS)
    texts = [obj[message] for obj in with_message if isinstance(obj[message], str)]
    # Writers that split long messages end every complete one with a line feed.
    join = bool(texts) and sum(t.endswith("\n") for t in texts) * 2 > len(texts)
    return DetectedFormat(
        name="json", kind="json", description="JSON lines",
        message_keys=[message], time_keys=[time_key] if time_key else [], level_keys=[level_key] if level_key else [],
        join_unterminated=join, explained=len(with_message), lines=len(lines))


def _detect_logfmt(lines: Sequence[str]) -> Optional[Layout]:
    leads = []
    quoted: dict[str, Counter] = {}
    pairs = 0
    for line in lines:
        pos, keys = 0, []
        lead_done = False
        lead = []
        while True:
            m = _LOGFMT_PAIR.match(line, pos)
            if not m:
                break
            key, value = m.group(1), m.group(2)
            keys.append(key)
            if not lead_done and (key in _LOGFMT_TIME_KEYS or key in _LOGFMT_LEVEL_KEYS):
                lead.append(key)
                quoted.setdefault(key, Counter())[value.startswith('"')] += 1
            else:
                lead_done = True
            pos = m.end()
        if len(keys) >= 2:
            pairs += 1
            leads.append(tuple(lead))
    if pairs < MAJORITY * len(lines):
        return None
    lead, count = Counter(leads).most_common(1)[0]
    # Only a run of header keys shared by nearly every line makes a header.
    if count < 0.9 * len(leads):
        lead = ()
    parts = ["^"]
    seen_time = seen_level = False
    for key in lead:
        group = None
        if key in _LOGFMT_TIME_KEYS and not seen_time:
            group, seen_time = "time", True
        elif key in _LOGFMT_LEVEL_KEYS and not seen_level:
            group, seen_level = "level", True
        value_quoted = quoted[key][True] > quoted[key][False]
        inner = r'[^"]*' if value_quoted else r"[^\s\"]*"
        capture = f"(?P<{group}>{inner})" if group else inner
        parts.append(re.escape(key) + "=" + (f'"{capture}"' if value_quoted else capture) + r"\s+")
    parts.append(r"(?P<message>[\w.@/-]+=.*)")
    return Layout("logfmt", "".join(parts), description="logfmt key=value lines")


# Shapes of the leading fields of a line, for the inferred header. Each has a regex (matched at the field's start)
# and the time format of its text where it is a date or a time.
_SHAPES: tuple[tuple[str, str], ...] = (
    ("datetime", ISO),
    ("date", r"\d{4}-\d{2}-\d{2}|\d{4}/\d{2}/\d{2}|\d{4}\.\d{2}\.\d{2}"),
    ("time", r"\d{1,2}:\d{2}:\d{2}(?:[.,]\d{1,9})?"),
    ("level", r"\[" + LEVEL + r"\]:?|" + LEVEL + r":?(?=\s)"),
    ("namepid", r"[\w./-]+\[\d+\]:"),
    ("bracket", r"\[[^\]]*\]:?|\([^)]*\):?|<[^>]*>:?"),
    ("number", r"\d+:?(?=\s)"),
    ("name", r"[\w.$/-]+:(?=\s)"),
    ("host", r"[A-Za-z][\w.-]*(?=\s)"),
)
_SHAPE_RX = [(name, re.compile(rx)) for name, rx in _SHAPES]
_SEP = re.compile(r"[ \t]+(?:[|-][ \t]+)?")
_MAX_FIELDS = 8


def _shapes_of(line: str) -> list[tuple[str, str]]:
    """The leading fields of a line as (shape, separator after it) pairs."""
    out = []
    pos = 0
    hosts = 0
    while len(out) < _MAX_FIELDS:
        for name, rx in _SHAPE_RX:
            m = rx.match(line, pos)
            if m and m.end() > pos:
                break
        else:
            break
        if name == "host":
            # A bare word is a host name only right after the time of a line; elsewhere it starts the message.
            if hosts or not out or out[-1][0] not in ("time", "datetime"):
                break
            hosts += 1
        sep = _SEP.match(line, m.end())
        if not sep:
            break
        # Padding differs from line to line ("INFO  " and "ERROR "); only a separator mark counts.
        out.append((name, sep.group(0).strip() or " "))
        pos = sep.end()
    return out


_SHAPE_REGEX = {
    "datetime": ISO,
    "date": r"\d{4}[-/.]\d{2}[-/.]\d{2}",
    "time": r"\d{1,2}:\d{2}:\d{2}(?:[.,]\d{1,9})?",
    "level": r"\[?" + LEVEL + r"\]?:?",
    "namepid": r"[\w./-]+\[\d+\]:",
    "bracket": r"(?:\[[^\]]*\]|\([^)]*\)|<[^>]*>):?",
    "number": r"\d+:?",
    "name": r"[\w.$/-]+:",
    "host": r"[A-Za-z][\w.-]*",
}


def _reads(layout: Layout) -> set:
    """Which of the time and the level a layout reads."""
    return {name for name in ("time", "level") if name in layout.regex.groupindex}


def _infer_header(lines: Sequence[str]) -> Optional[Layout]:
    """The longest run of leading field shapes shared by nearly every line (that is not a continuation)."""
    starts = [ln for ln in lines[:INFER_LINES] if not CONTINUATION.match(ln)]
    if not starts:
        return None
    shapes = [_shapes_of(ln) for ln in starts]
    need = 0.9 * len(starts)
    run: list[tuple[str, str]] = []
    for i in range(_MAX_FIELDS):
        counts = Counter(s[i] for s in shapes if len(s) > i and s[: i] == run)
        if not counts:
            break
        (shape, count) = counts.most_common(1)[0]
        if count < need:
            break
        run.append(shape)
    names = [name for name, _ in run]
    # Only a header with a time, a level or a program tag says anything; numbers and words alone do not.
    if not any(n in ("datetime", "date", "time", "level", "namepid") for n in names):
        return None
    parts = ["^"]
    i = 0
    level_done = time_done = False
    while i < len(run):
        name, sep = run[i]
        if name in ("date", "datetime", "time") and not time_done:
            if name == "date" and not sep.strip() and i + 1 < len(run) and run[i + 1][0] == "time":
                # A date and a time apart by blanks form one time field.
                parts.append(rf"(?P<time>{_SHAPE_REGEX['date']}[ \t]+{_SHAPE_REGEX['time']})")
                i += 1
                sep = run[i][1]
            else:
                parts.append(f"(?P<time>{_SHAPE_REGEX[name]})")
            time_done = True
        elif name == "level" and not level_done:
            parts.append(r"\[?(?P<level>" + LEVEL + r")\]?:?")
            level_done = True
        else:
            field_no = sum(1 for p in parts if p.startswith("(?P<f"))
            parts.append(f"(?P<f{field_no + 1}>{_SHAPE_REGEX[name]})")
        parts.append(r"[ \t]+" + (r"[|-][ \t]+" if sep.strip() else ""))
        i += 1
    parts.append("(?P<message>.*)")
    pattern = "".join(parts)
    ts_formats = _ts_formats_for(starts, pattern)
    return Layout("inferred", pattern, ts_formats, "header inferred from the sample: " + " ".join(names))


def _ts_formats_for(lines: Sequence[str], pattern: str) -> tuple:
    """Time formats worth trying on the time field of an inferred header (the engine reads ISO times itself)."""
    rx = _compiled(pattern)
    t = next((m.group("time") for m in map(rx.match, lines) if m and "time" in rx.groupindex), None)
    if t is None:
        return (None,)
    m = re.match(r"\d{4}([/.])\d{2}[/.]\d{2}", t)
    if m:
        date = f"%Y{m.group(1)}%m{m.group(1)}%d"
        if len(t) == 10:
            return (date,)
        return (f"{date} %H:%M:%S.%f", f"{date} %H:%M:%S,%f", f"{date} %H:%M:%S")
    if re.match(r"\d{1,2}:", t):
        return ("%H:%M:%S.%f", "%H:%M:%S,%f", "%H:%M:%S")
    return (None,)


# ---------------------------------------------------------------------------------------------------------------
# Choosing


def _engine_check(layout: Layout, data: bytes, multiline: bool) -> tuple[Optional[str], bool]:
    """Compile the layout in the engine and pick the time format that reads the most sample times. Returns the
    time format and whether the engine accepted the pattern."""
    from tessera import _core

    time_group, level_group = layout.groups()
    best, best_timed = layout.ts_formats[0], -1
    # The head of the sample is enough to compare time formats.
    end = -1
    for _ in range(ENGINE_LINES):
        end = data.find(b"\n", end + 1)
        if end < 0 or end >= ENGINE_BYTES:
            break
    if 0 <= end < len(data) - 1:
        data = data[: end + 1]
    if len(data) > ENGINE_BYTES:
        cut = data.rfind(b"\n", 0, ENGINE_BYTES)
        data = data[: cut + 1] if cut >= 0 else data[:ENGINE_BYTES]
    if layout in LAYOUTS and (time_group is None or len(layout.ts_formats) == 1):
        # The library's patterns are known to compile; nothing to choose.
        return best, True
    for ts in layout.ts_formats:
        fmt = {"kind": "regex", "pattern": layout.pattern, "message_group": "message", "time_group": time_group,
               "level_group": level_group, "ts_format": ts, "multiline": multiline}
        try:
            report = _core.inspect_sample(data, fmt, 200)
        except _core.CoreFormatError:
            return None, False
        if time_group is None or len(layout.ts_formats) == 1:
            return ts, True
        timed = sum(1 for r in report["shown"] if r["time"] is not None)
        if timed > best_timed:
            best, best_timed = ts, timed
    return best, True


def _cut_sample(data: bytes, truncated: bool) -> bytes:
    """The sample up to its `SAMPLE_LINES`-th line feed, without an incomplete last line when it was cut short, so
    that the engine reads exactly the lines that were scored."""
    end = -1
    for _ in range(SAMPLE_LINES):
        end = data.find(b"\n", end + 1)
        if end < 0:
            break
    else:
        return data[: end + 1]
    if truncated:
        cut = data.rfind(b"\n")
        return data[: cut + 1] if cut >= 0 else data
    return data


def detect_sample(data: bytes, truncated: bool = False,
                  layouts: Sequence[Layout] = LAYOUTS) -> DetectedFormat:
    """Choose the format of a log from a sample of its first bytes (already decompressed)."""
    data = _cut_sample(data, truncated)
    lines = sample_lines(data, False)
    n = len(lines)
    if n == 0:
        return DetectedFormat(name="plain", kind="plain", note="the sample is empty", lines=0)

    json_format = _detect_json(lines) if lines[0].lstrip().startswith("{") or \
        sum(ln.lstrip().startswith("{") for ln in lines[:50]) * 2 > min(n, 50) else None
    if json_format is not None and json_format.explained >= MAJORITY * n:
        return json_format

    candidates: list[tuple[_Score, int, Layout]] = []
    # A first pass on the head of the sample keeps the scoring cheap: only the layouts that explain the most of the
    # first lines are scored on the whole sample.
    head = lines[:HEAD_LINES]
    ranked = []
    for rank, layout in enumerate(layouts):
        s = _score(layout.regex, head)
        if s.header and s.explained >= 0.3 * len(head):
            ranked.append((s.explained, rank, layout))
    ranked.sort(key=lambda c: (-c[0], c[1]))
    for _, rank, layout in ranked[:FINALISTS] if len(head) < n else ranked:
        s = _score(layout.regex, lines)
        if _fits(s, n):
            candidates.append((s, rank, layout))

    logfmt = _detect_logfmt(lines) if sum(1 for ln in head if _LOGFMT_START.match(ln)) * 2 > len(head) else None
    if logfmt is not None:
        s = _score(logfmt.regex, lines)
        if _fits(s, n):
            candidates.append((s, len(layouts), logfmt))

    best = max(candidates, key=lambda c: (c[0].explained, -c[1])) if candidates else None
    # The inferred header replaces the best library layout when it explains more lines, or as many and reads a
    # time or a level that the library layout leaves in the message.
    inferred = _infer_header(lines)
    if inferred is not None:
        s = _score(inferred.regex, lines)
        if _fits(s, n) and (best is None or s.explained > best[0].explained or (
                s.explained == best[0].explained and _reads(inferred) > _reads(best[2]))):
            best = (s, len(layouts) + 1, inferred)

    if best is None:
        return DetectedFormat(name="plain", kind="plain", lines=n,
                              note="no layout explains a clear majority of the sample")
    score, _, layout = best
    multiline = score.continuation > 0
    ts_format, ok = _engine_check(layout, data, multiline)
    if not ok:
        return DetectedFormat(name="plain", kind="plain", lines=n,
                              note=f"the engine refused the {layout.name} layout")
    time_group, level_group = layout.groups()
    return DetectedFormat(name=layout.name, kind="regex", description=layout.description, pattern=layout.pattern,
                          time_group=time_group, level_group=level_group, ts_format=ts_format, multiline=multiline,
                          explained=score.explained, lines=n)


def detect_format(path: str | os.PathLike) -> DetectedFormat:
    """Recognise the format of the log file at `path` (plain, gzip or zstd) from a sample of its first lines.
    Returns a `DetectedFormat`; its `to_request()` is the `format` dict of a mining request."""
    data = read_sample(os.fspath(path), SAMPLE_BYTES + 1)
    truncated = len(data) > SAMPLE_BYTES
    if truncated:
        data = data[:SAMPLE_BYTES]
    return detect_sample(data, truncated)
