"""Result objects of the Python API: templates, run summaries, and the results of `mine`, `match`, `check` and
`diff`, with their reports and data frames.

Each result wraps the dict that the engine returned (kept as `raw`) and builds its template objects on first use,
so a caller that only wants the counts or a report pays nothing for objects it never looks at.

Constructor contract (other modules, such as a scale-out `mine`, build these from engine dicts):

- `MineResult(raw, names=None)`: `raw` is a result dict in the layout of `tessera._core.mine` (`runs`,
  `templates`, `metrics`, `level_names`, optionally `values` or `value_changes`); `names` names its runs (one
  per entry of `raw["runs"]`; default "run 1", "run 2", ...).
- `MatchResult(raw, names=None)`: the same, for the layout of `match_state` (with `unmatched`).
- `CheckResult(raw, names=None, state_name="state")`: the layout of `check_state` (with `model` and
  `new_templates`); `state_name` names the saved state in reports.
- `DiffResult` is built by `tessera.diff` or `DiffResult.compare(...)`.
"""

from typing import Union

from tessera._engine_rules import LEVELS as LEVELS
from tessera.results.diff import Change, DiffResult
from tessera.results.mined import CheckResult, MatchResult, MineResult
from tessera.results.reports import DEFAULT_MAX_BYTES as DEFAULT_MAX_BYTES
from tessera.results.reports import DEFAULT_MAX_CHARS as DEFAULT_MAX_CHARS
from tessera.results.reports import DEFAULT_TOP as DEFAULT_TOP
from tessera.results.reports import REPORT_KINDS as REPORT_KINDS
from tessera.results.reports import ReportKind
from tessera.results.reports import render_report as render_report
from tessera.results.templates import Metrics, Run, Template, TemplateRun, format_time, to_datetime
from tessera.results.templates import most_frequent as most_frequent
from tessera.results.templates import templates_of as templates_of

__all__ = [
    "LEVELS",
    "Change",
    "CheckResult",
    "DiffResult",
    "Metrics",
    "MatchResult",
    "MineResult",
    "ReportKind",
    "Run",
    "Template",
    "TemplateRun",
    "format_time",
    "to_datetime",
]


AnyResult = Union[MineResult, MatchResult, CheckResult, DiffResult]
