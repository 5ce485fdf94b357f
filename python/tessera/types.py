"""Typed layouts of the requests and results of `tessera._core`.

The engine takes and returns plain dicts; these `TypedDict`s name their keys and value types so that a type checker
can follow a request into `mine` and a result out of it. They cost nothing at run time: a request is still an
ordinary dict literal.

Keys that a dict may lack are declared in a `total=False` class on top of a class with the required keys, so the
module imports on every supported Python without `typing_extensions`.
"""

from collections.abc import Iterable, Mapping, Sequence
from typing import Literal, TypedDict, Union

# ---------------------------------------------------------------------------------------------------------------
# Requests


class _StateRequestRequired(TypedDict):
    config_hash: str
    masks: str
    tessera_version: str
    log_format: str


class StateRequest(_StateRequestRequired, total=False):
    """The state file to load before mining and/or to save after it, with the header strings of a saved file."""

    load: str | None
    save: str | None
    format: Literal["json", "binary"] | None


class _PlainFormatRequired(TypedDict):
    kind: Literal["plain"]
    multiline: bool


class PlainFormat(_PlainFormatRequired, total=False):
    """Plain lines; with `multiline`, a record starts at a line matching `record_start`."""

    record_start: str | None
    ts_format: str | None
    year_reference: int | None
    level_aliases: Mapping[str, str] | None


class _RegexFormatRequired(TypedDict):
    kind: Literal["regex"]
    pattern: str
    multiline: bool


class RegexFormat(_RegexFormatRequired, total=False):
    """A regular expression whose named groups give the message, time and level of a record."""

    message_group: str | None
    time_group: str | None
    level_group: str | None
    # Named groups whose values stand in front of the message, each followed by a space.
    key_groups: Sequence[str] | None
    ts_format: str | None
    year_reference: int | None
    # Level words of this format: alias -> "TRACE" ... "FATAL", read before the engine's own words.
    level_aliases: Mapping[str, str] | None


class _JsonFormatRequired(TypedDict):
    kind: Literal["json"]
    message_keys: Sequence[str]
    time_keys: Sequence[str]
    level_keys: Sequence[str]
    join_unterminated: bool
    multiline: bool


class JsonFormat(_JsonFormatRequired, total=False):
    """JSON lines: the first present member of each key list gives the message, time and level."""

    ts_format: str | None
    year_reference: int | None
    level_aliases: Mapping[str, str] | None


LogFormat = Union[PlainFormat, RegexFormat, JsonFormat]


class _MaskRuleRequired(TypedDict):
    name: str
    pattern: str
    token: str
    ascii: bool


class MaskRule(_MaskRuleRequired, total=False):
    """A mask rule: matches of `pattern` are replaced by `token`; `check` filters matches by a checksum."""

    check: Literal["luhn", "iban"] | None


class _MiningParamsRequired(TypedDict):
    delimiters: str
    depth: int
    sim_th: float
    max_children: int
    max_templates: int


class MiningParams(_MiningParamsRequired, total=False):
    """Parameters of the template miner and the tokenizer's delimiters."""

    on_full: Literal["pool", "evict"] | None
    separators: bool | None
    affixes: bool | None
    split_constants: int | None
    merge_runs: bool | None


class _ExecutionSettingsRequired(TypedDict):
    strategy: Literal["sequential", "chunked", "adaptive"]


class ExecutionSettings(_ExecutionSettingsRequired, total=False):
    """How a mining call runs: strategy, worker threads, chunk size of large plain files, warm start."""

    chunk_bytes: int | None
    threads: int | None
    warm_start: bool | None
    item: int | None
    item_size: int | None
    item_stream: str | None


# A run's time window (start, end) in microseconds since the epoch; None leaves that side open.
TimeWindow = tuple[int | None, int | None]


class _MineRequestRequired(TypedDict):
    runs: Sequence[Sequence[str]]
    format: LogFormat
    masks: Iterable[MaskRule]
    mining: MiningParams
    execution: ExecutionSettings
    recount: bool


class MineRequest(_MineRequestRequired, total=False):
    """The request of `mine`, `match_state` and `check_state` (`exact` is read by `match_state` only)."""

    state: StateRequest | None
    windows: Sequence[TimeWindow] | None
    values_compare: bool | None
    values: int | None
    exact: bool
    # Counts per template and run per time bucket of this many seconds, and the places of each template's first and
    # last record: the run columns then hold the keys of TrackedRunColumns.
    timeline: int | None
    locations: bool | None
    # `assign` only: messages and parameters in the rows, and rows per batch.
    messages: bool
    parameters: bool
    batch_rows: int


class MinerRequest(TypedDict):
    """The request of `NativeMiner`: the parts of a mining request that an incremental miner reads."""

    state: StateRequest
    format: LogFormat
    masks: Iterable[MaskRule]
    mining: MiningParams


# ---------------------------------------------------------------------------------------------------------------
# Results


class RunSummary(TypedDict):
    """Counters of one run of a result."""

    files: int
    lines: int
    records: int
    unparsed: int
    out_of_range: int
    untimed: int
    bytes: int
    tz_aware: bool
    overflowed: bool
    evicted: int
    decompressed_bytes: int


class TemplateRunColumns(TypedDict):
    """Per-template lists of one run, in the template order of the enclosing columns."""

    counts: list[int]
    first: list[int | None]
    last: list[int | None]
    levels: list[dict[str, int]]
    level: list[str | None]
    examples: list[str | None]


# (path, line from 1, byte offset of the line in the decoded stream)
Place = tuple[str, int, int]


class TrackedRunColumns(TemplateRunColumns, total=False):
    """The run columns of a request with `locations` (first_at, last_at) or `timeline` (the others): the places of
    each template's first and last record in input order; its counts per time bucket as (bucket start in
    microseconds, records), ascending, at most 10000 buckets (the earliest; the records of later ones are in
    `timeline_dropped`); its records without a time."""

    first_at: list[Place | None]
    last_at: list[Place | None]
    timeline: list[list[tuple[int, int]]]
    untimed: list[int]
    timeline_dropped: list[int]


class _TemplateColumnsRequired(TypedDict):
    ids: list[str]
    texts: list[str]
    runs: list[TemplateRunColumns]


class TemplateColumns(_TemplateColumnsRequired, total=False):
    """Templates as parallel columns: entry i of every list belongs to template i. `displays`, present when the
    miner tracked separators, holds each template as the log wrote it (the separators of its records kept)."""

    displays: list[str]


class NumericSummary(TypedDict):
    """Summary of the numbers seen at a variable position."""

    count: int
    min: float
    max: float
    mean: float
    p50: float
    p90: float
    p99: float


class PositionValues(TypedDict):
    """Values seen at one variable position of a template in one run."""

    position: int
    name: str
    count: int
    top: list[tuple[str, int]]
    distinct: int
    capped: bool
    other: int
    numeric: NumericSummary | None


class TemplateValues(TypedDict):
    """Value statistics of one template: per run, one entry per valued variable position."""

    id: str
    runs: list[list[PositionValues]]


class PositionChange(TypedDict):
    """How the values at one variable position changed between the earlier and the later run."""

    position: int
    name: str
    new: list[tuple[str, int]]
    gone: list[tuple[str, int]]
    new_distinct: int
    gone_distinct: int
    shared_distinct: int
    distinct: tuple[int, int]
    capped: bool


class TemplateValueChange(TypedDict):
    """Value changes of one template between two runs."""

    id: str
    text: str
    positions: list[PositionChange]


class EngineMetrics(TypedDict):
    """How the engine ran the call, with wall times in seconds."""

    engine: str
    strategy: str
    threads: int
    chunks: int
    wall_total_s: float
    wall_mine_s: float
    wall_merge_s: float
    wall_recount_s: float
    wall_freeze_s: float


class _MineResultRequired(TypedDict):
    runs: list[RunSummary]
    templates: TemplateColumns
    metrics: EngineMetrics
    level_names: list[str]


class MineResult(_MineResultRequired, total=False):
    """The result of `mine` and `NativeMiner.result`; `values` or `value_changes` only when values were asked for."""

    values: list[TemplateValues]
    value_changes: list[TemplateValueChange]


class MergedStates(TypedDict):
    """The result of `merge_states`: the merged templates (one run), whether the merge overflowed the template table,
    and the time spent merging."""

    templates: TemplateColumns
    overflowed: bool
    wall_merge_s: float


class StateHeader(TypedDict):
    """The header of a verified state file (`state_header`): the versions it was written with and the texts the
    saving request gave."""

    schema_version: int
    algo_version: int
    contract: int
    tessera_version: str
    config_hash: str
    masks: str
    format: str
    depth: int
    threshold_micro: int
    max_children: int
    max_templates: int
    templates: int
    overflow: int


# Per run, (token count, records) for every token count with records that fitted no template.
UnmatchedCounts = list[list[tuple[int, int]]]


class MatchResult(MineResult):
    """The result of `match_state`: a mining result plus the records that fitted no template."""

    unmatched: UnmatchedCounts


class _CheckResultRequired(MatchResult):
    model: TemplateColumns
    new_templates: TemplateColumns
    # Templates mined from the text of the lines the log format could not parse.
    unparsed_templates: TemplateColumns


class CheckResult(_CheckResultRequired, total=False):
    """The result of `check_state`: the saved templates with their saved counts, those mined from the rest, and those
    mined from the lines the format could not parse. `pooled` is there when the state was mined at its template
    limit: per run, (token count, records) of the records that fit no template and that the state's overflow
    template of that token count holds."""

    pooled: UnmatchedCounts


# `NativeMiner.match_many`: the distinct templates hit as (id, text), and per record the index of its template.
MatchedRecords = tuple[list[tuple[str, str]], list[int | None]]

# A parameter of a message at a variable position of a template: (token index, name, value).
Parameter = tuple[int, str, str]

# Per message, its parameters, or None when the message does not fit the template.
ExtractedParameters = list[Union[list[Parameter], None]]


class SampleRecord(TypedDict):
    """A record of a sample as the log format reads it."""

    message: str
    time: int | None
    tz_aware: bool
    level: str | None
    lines: int


class SampleReport(TypedDict):
    """What `inspect_sample` found in a sample."""

    shown: list[SampleRecord]
    lines: int
    records: int
    unparsed: int
    levels: dict[str, int]
    no_level: int
    first: int | None
    last: int | None
    tz_aware: bool


# ---------------------------------------------------------------------------------------------------------------
# Run comparison

# (before index, after index): templates paired by a matcher.
TemplatePair = tuple[int, int]

# (before index, after index, before share, after share, after share / before share or None).
ChangedTemplate = tuple[int, int, float, float, float | None]

# (new, disappeared, changed, unchanged) of `compare_runs`.
RunComparison = tuple[list[int], list[int], list[ChangedTemplate], int]

# ---------------------------------------------------------------------------------------------------------------
# Reports

ReportName = Literal["github-summary", "junit", "chat-message", "prometheus"]


class _ReportRunRequired(TypedDict):
    name: str
    records: int


class ReportRun(_ReportRunRequired, total=False):
    """A run as a report names and counts it."""

    unparsed: int | None


class _ReportColumnsRequired(TypedDict):
    texts: Sequence[str | None]


class ReportColumns(_ReportColumnsRequired, total=False):
    """Template rows of a report as equally long columns; None stands for no value."""

    ids: Sequence[str | None] | None
    levels: Sequence[str | None] | None
    before: Sequence[int] | None
    after: Sequence[int] | None
    ratios: Sequence[float | None] | None
    first: Sequence[str | None] | None
    last: Sequence[str | None] | None
    # Where the first and last record were read ("path:line"), for results of calls that asked for `locations`.
    first_at: Sequence[str | None] | None
    last_at: Sequence[str | None] | None
    # A gate's verdict on each new template: it fails the check or not; None leaves it to the level (WARN+ fails).
    failing: Sequence[bool | None] | None
    # What only the HTML page shows: a few raw records of each template, and its records per run (in the order of
    # the data's `run_names`).
    examples: Sequence[Sequence[str]] | None
    counts: Sequence[Sequence[int]] | None
    # Records per time bucket, on one time axis for all rows (results mined with a timeline).
    timelines: Sequence[Sequence[int]] | None


class _AnalysisReportRequired(TypedDict):
    kind: Literal["analysis"]
    run: ReportRun
    templates: ReportColumns
    levels: Sequence[tuple[str, int]]


class AnalysisReport(_AnalysisReportRequired, total=False):
    """Report data of one mined run: its templates, most frequent first, and its records per level."""

    warnings: Sequence[str] | None
    run_names: Sequence[str] | None


class _DiffReportRequired(TypedDict):
    kind: Literal["diff"]
    before: ReportRun
    after: ReportRun
    new: ReportColumns
    changed: ReportColumns
    disappeared: ReportColumns
    unchanged: int


class DiffReport(_DiffReportRequired, total=False):
    """Report data of a comparison of two runs, each list most significant first. `failures` (what failed a gate
    besides its templates, such as a run without records) and a `failing` column on `new` make it a gate's report."""

    warnings: Sequence[str] | None
    failures: Sequence[str] | None


ReportData = Union[AnalysisReport, DiffReport]


class _ReportOptionsRequired(TypedDict):
    top: int


class ReportOptions(_ReportOptionsRequired, total=False):
    """`top`, and the size limit of `github-summary` (`max_bytes`) or `chat-message` (`max_chars`)."""

    max_bytes: int
    max_chars: int
