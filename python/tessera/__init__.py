"""tessera: log template mining. The work is done by the native engine `tessera._core`.

    import tessera
    result = tessera.mine("app.log")
    for template in result.top(10):
        print(template.count, template.level, template.text)
"""

from typing import Any

from tessera import _core
from tessera.api import DEFAULT_DELIMITERS, Settings, check, diff, match, mine
from tessera.assign import Assignment, assign
from tessera.fingerprints import fingerprint
from tessera.formats import Format
from tessera.results import (
    Change,
    CheckResult,
    DiffResult,
    MatchResult,
    Metrics,
    MineResult,
    Run,
    Template,
    TemplateRun,
)

__version__ = _core.__version__

__all__ = [
    "_core",
    "__version__",
    "Assignment",
    "DEFAULT_DELIMITERS",
    "Change",
    "CheckResult",
    "DetectedFormat",
    "DiffResult",
    "Format",
    "MatchResult",
    "Metrics",
    "MineResult",
    "Run",
    "Settings",
    "Template",
    "TemplateRun",
    "assign",
    "check",
    "detect_format",
    "diff",
    "fingerprint",
    "match",
    "mine",
]


def __getattr__(name: str) -> Any:
    # Format detection is imported on first use, so that `import tessera` (and the command line's start) stays
    # light.
    if name in ("DetectedFormat", "detect_format"):
        from tessera import detect

        return getattr(detect, name)
    raise AttributeError(f"module 'tessera' has no attribute {name!r}")
