"""The library of header layouts that format detection tries, and the regex pieces they are built from."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Optional

# Level words the engine maps to a level, longest alternatives first so that the regex takes the whole word.
LEVEL = r"(?i:TRACE|DEBUG|INFO|NOTICE|WARNING|WARN|ERROR|ERR|FATAL|CRITICAL|CRIT|ALERT|EMERG|PANIC)"
# ISO 8601 date and time, as the engine's automatic time form reads it.
ISO = r"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d{1,9})?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?"


@dataclass(frozen=True)
class Layout:
    """A named header layout: a regex whose `message` group holds the message, with optional `time` and `level`
    groups, and the time formats worth trying on its `time` group (None: the engine's automatic ISO form only)."""

    name: str
    pattern: str
    ts_formats: tuple[Optional[str], ...] = (None,)
    description: str = ""
    # Records of this layout span lines even when the sample shows no continuation line.
    multiline: bool = False
    # Level words of this layout that the engine does not read by itself: (alias, level name) pairs.
    levels: tuple[tuple[str, str], ...] = ()

    @property
    def level_aliases(self) -> dict[str, str]:
        return dict(self.levels)

    @property
    def regex(self) -> re.Pattern[str]:
        return _compiled(self.pattern)

    def groups(self) -> tuple[Optional[str], Optional[str]]:
        names = self.regex.groupindex
        return ("time" if "time" in names else None, "level" if "level" in names else None)


_cache: dict[str, re.Pattern[str]] = {}


def _compiled(pattern: str) -> re.Pattern[str]:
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
           r"^(?P<level>[IWEF])(?P<time>\d{4} \d{2}:\d{2}:\d{2}\.\d{6})\s+(?P<tid>\d+) "
           r"(?P<source>[^\s\]]+)\] (?P<message>.*)",
           ("%m%d %H:%M:%S.%f",), "Kubernetes klog"),
    Layout("logcat",
           r"^(?P<time>\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})\s+(?P<pid>\d+)\s+(?P<tid>\d+) (?P<level>[VDIWEFA]) "
           r"(?P<tag>[^:]*?)\s*: (?P<message>.*)",
           ("%m-%d %H:%M:%S.%f",), "Android logcat (threadtime)"),
    Layout("logcat-brief",
           r"^(?P<level>[VDIWEFA])/(?P<tag>[^(]*?)\(\s*(?P<pid>\d+)\): (?P<message>.*)",
           description="Android logcat (brief)"),
    Layout("syslog",
           r"^(?:<(?P<pri>\d{1,3})>)?(?P<time>[A-Z][a-z]{2} [ \d]?\d \d{2}:\d{2}:\d{2}(?:\.\d{1,9})?) (?P<host>\S+) "
           r"(?P<program>[^\s\[:]+)(?:\[(?P<pid>\d+)\])?: (?P<message>.*)",
           ("%b %e %H:%M:%S", "%b %e %H:%M:%S.%f"), "syslog, BSD form (also journal short output)"),
    Layout("syslog-spaced",
           r"^(?:<(?P<pri>\d{1,3})>)?(?P<time>[A-Z][a-z]{2} [ \d]?\d \d{2}:\d{2}:\d{2}(?:\.\d{1,9})?) (?P<host>\S+) "
           r"(?P<program>[^\s\[:]+(?: [^\s\[:(]+)*)(?:\[(?P<pid>\d+)\])?(?: \([^()]*\))?: (?P<message>.*)",
           ("%b %e %H:%M:%S", "%b %e %H:%M:%S.%f"),
           "syslog, BSD form, with program names of several words or a version, or a (context) after the pid"),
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
