"""The Python API: `mine`, `match`, `check` and `diff` over files, returning result objects.

Every function builds one request of `tessera._core` from keyword arguments named as the request's keys, with the
defaults of the command line, calls the engine once and wraps what it returns. Paths are a path (one file), a
list of paths (one run of several files) or, for `mine`, `match` and `check`, a list of such lists (several runs).
"-" is standard input. A directory, a glob or a URL stands for the files it names (`tessera.inputs` tells which and
in what order). Files may be plain, gzip or zstd; the engine recognises them by their first bytes.
"""

from __future__ import annotations

import os
import stat
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Literal, Union, cast

from tessera import _core
from tessera.detect.stream import stdin_replayed
from tessera.defaults import DEFAULT_DELIMITERS, DEFAULT_MATCHER, DEFAULT_MIN_COUNT, DEFAULT_MIN_NEW_COUNT
from tessera.defaults import DEFAULT_DEPTH as DEFAULT_DEPTH
from tessera.defaults import DEFAULT_MAX_CHILDREN as DEFAULT_MAX_CHILDREN
from tessera.defaults import DEFAULT_MAX_TEMPLATES as DEFAULT_MAX_TEMPLATES
from tessera.defaults import (DEFAULT_AFFIXES, DEFAULT_MERGE_RUNS, DEFAULT_ON_FULL, DEFAULT_RATIO, DEFAULT_SEPARATORS,
                               DEFAULT_SPLIT_CONSTANTS, DEFAULT_STRATEGY)
from tessera.defaults import DEFAULT_SIM_TH as DEFAULT_SIM_TH
from tessera.fingerprints import fingerprint
from tessera.inputs import is_url
from tessera.formats import Format
from tessera.results import CheckResult, DiffResult, MatchResult, MineResult, Run
from tessera.times import TimeArg, window_of

if TYPE_CHECKING:
    from tessera.types import (
        ExecutionSettings,
        LogFormat,
        MaskRule,
        MineRequest,
        MiningParams,
        StateHeader,
        StateRequest,
    )

__all__ = [
    "DEFAULT_DELIMITERS",
    "ENGINE_ERRORS",
    "Settings",
    "check",
    "counting_request",
    "diff",
    "display_name",
    "match",
    "mine",
    "path_of",
    "request_of",
    "run_names",
    "runs_of",
    "saved_format",
    "saved_header",
    "saved_miner",
    "state_request",
    "track",
    "windows_of",
]


# The engine's own errors: a bad request, an unreadable format or source, a state it refuses.
ENGINE_ERRORS = (_core.CoreConfigError, _core.CoreFormatError, _core.CoreSourceError, _core.CoreStateError)

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Paths = Union[PathArg, Sequence[PathArg], Sequence[Sequence[PathArg]]]
FormatArg = Union[Format, "LogFormat", Mapping[str, Any], str, None]
KeyArg = Union[str, Sequence[str], None]
TimeBound = Union[int, datetime, None]
Window = tuple[TimeBound, TimeBound]
OnFull = Literal["pool", "evict"]
Strategy = Literal["sequential", "chunked", "adaptive"]
StateFormat = Literal["json", "binary"]
Progress = Callable[[int], object]


def path_of(p: PathArg) -> str:
    """The one conversion of every path argument: a str, bytes or os.PathLike as the str that names the same file
    (bytes that are not UTF-8 kept through the file system encoding, as os.fsdecode keeps them). A name holding a NUL
    is refused: the operating system would cut it there and open another file."""
    if not isinstance(p, (str, bytes, os.PathLike)):
        raise TypeError(f"a path must be a str, bytes or os.PathLike, not {type(p).__name__}")
    path = os.fsdecode(p)
    if "\0" in path:
        raise ValueError(f"a file name cannot hold a NUL character: {path!r}")
    return path


def _engine_call(engine: Callable[[Any, Any], Any], request: Any, progress: Progress | None) -> Any:
    """`engine(request, progress)`; a request that names URLs goes through `tessera.remote`, which reads them."""
    if any(is_url(p) for run in request["runs"] for p in run):
        from tessera import remote

        return remote.call(engine, request, progress)
    return engine(request, progress)


def display_name(path: str) -> str:
    """`path` as reports and tables show it: bytes that are not UTF-8 as U+FFFD, so that any name can be written."""
    return os.fsencode(path).decode("utf-8", "replace")


def given_runs(paths: Paths) -> list[list[str]]:
    """The runs as given: a path is a run of one path, a list of paths one run, a list of lists several runs."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [[path_of(paths)]]
    items = list(paths)
    if items and all(not isinstance(p, (str, bytes, os.PathLike)) for p in items):
        return [[path_of(p) for p in cast("Sequence[PathArg]", run)] for run in items]
    return [[path_of(cast(PathArg, p)) for p in items]]


def expanded(runs: list[list[str]], include: Sequence[str] = (), exclude: Sequence[str] = ()) -> list[list[str]]:
    """The request's `runs`: each run's directories, globs and URLs expanded into the files they name, in the
    order `tessera.inputs` documents; a file skipped as binary data is told as a warning."""
    import warnings

    from tessera.inputs import expand

    out = []
    for run in runs:
        found = expand(run, include, exclude)
        for note in found.notes():
            warnings.warn(note, stacklevel=3)
        out.append(found.paths)
    return out


def runs_of(paths: Paths, include: Sequence[str] = (), exclude: Sequence[str] = ()) -> list[list[str]]:
    """The request's `runs` for `paths` (`given_runs`, `expanded`)."""
    return expanded(given_runs(paths), include, exclude)


def windows_of(runs: Sequence[object], windows: Sequence[Window] | None, since: TimeArg,
               until: TimeArg) -> Sequence[Window] | None:
    """The request's windows: those given, or the window of `since` and `until` (see `tessera.times`) for every
    run. Both at once are refused: which would hold is not clear."""
    window = window_of(since, until)
    if window is None:
        return windows
    if windows:
        raise ValueError("give windows or since/until, not both")
    return [window] * len(runs)


def _micros(bound: TimeBound) -> int | None:
    if bound is None or isinstance(bound, int):
        return bound
    if isinstance(bound, datetime):
        moment = bound if bound.tzinfo is not None else bound.replace(tzinfo=timezone.utc)
        delta = moment - datetime(1970, 1, 1, tzinfo=timezone.utc)
        return (delta.days * 86_400 + delta.seconds) * 1_000_000 + delta.microseconds
    raise TypeError(f"a window bound must be an int (microseconds), a datetime or None, not {type(bound).__name__}")


@dataclass(frozen=True)
class Settings:
    """Everything of a request except its inputs: the log format, masks, miner parameters and execution."""

    format: Format
    masks: tuple[MaskRule, ...]
    mining: MiningParams
    execution: ExecutionSettings

    @property
    def fingerprint(self) -> str:
        """The `config_hash` of a state file mined with these masks and parameters."""
        return fingerprint(self.masks, self.mining)


def settings(paths: list[list[str]], *, format: FormatArg, masks: Iterable[MaskRule] | None, delimiters: str,
             on_full: OnFull, depth: int, sim_th: float, max_children: int, max_templates: int, strategy: Strategy,
             threads: int | None, chunk_bytes: int | None, warm_start: bool | None, key: KeyArg = None) -> Settings:
    """The settings of a call; a format of None is recognised from the first input (standard input from its first
    bytes, which the call reads again; plain for other streams). `key` names the groups of the format's header that
    stand in front of each message (`Format.keyed`)."""
    if format is None:
        first = paths[0][0] if paths and paths[0] else "-"
        if first == "-":
            from tessera.detect import detect_stdin

            found = detect_stdin()
            fmt = Format(found.to_request(), found.name)
        elif os.path.isfile(first) or is_url(first):
            fmt = Format.detect(first)
        else:
            fmt = Format.plain()
    else:
        fmt = Format.of(format)
    if key is not None:
        fmt = fmt.keyed(key)
    mining: MiningParams = {
        "delimiters": delimiters,
        "on_full": on_full,
        "depth": depth,
        "sim_th": sim_th,
        "max_children": max_children,
        "max_templates": max_templates,
        "separators": DEFAULT_SEPARATORS,
        "affixes": DEFAULT_AFFIXES,
        "split_constants": DEFAULT_SPLIT_CONSTANTS,
        "merge_runs": DEFAULT_MERGE_RUNS,
    }
    execution: ExecutionSettings = {"strategy": strategy, "threads": threads, "chunk_bytes": chunk_bytes,
                                    "warm_start": warm_start}
    rules = tuple(_core.default_masks() if masks is None else masks)
    return Settings(fmt, rules, mining, execution)


def builtin_mask_lists() -> list[tuple[MaskRule, ...]]:
    """The built-in mask lists a call that names no masks may read a saved state with: the package's default first,
    then the engine's readable rules (`_core.readable_masks()`)."""
    return [tuple(_core.default_masks()), tuple(_core.readable_masks())]


def state_masks(header: StateHeader | None, mining: MiningParams) -> tuple[MaskRule, ...]:
    """The built-in mask list that a state was mined with, for a call that names no masks: a header keeps only the
    names of its rules and the fingerprint of rules and parameters, so it is the list whose fingerprint with
    `mining` is the state's. The package's default when none is (or for a stream, whose header is unknown): the
    engine then refuses the state and says why."""
    lists = builtin_mask_lists()
    if header is not None:
        for masks in lists:
            if fingerprint(masks, mining) == header["config_hash"]:
                return masks
    return lists[0]


def with_state_masks(config: Settings, state: PathArg, masks: Iterable[MaskRule] | None) -> Settings:
    """`config` with the built-in masks the state at `state` was mined with, when the call named no masks."""
    if masks is not None:
        return config
    from dataclasses import replace

    return replace(config, masks=state_masks(saved_header(state), config.mining))


def state_request(config: Settings, *, load: PathArg | None = None, save: PathArg | None = None,
                  state_format: StateFormat | None = None) -> StateRequest:
    """The request's `state` entry: the fingerprint and header texts of `config`, and the files to load and save."""
    from tessera import __version__

    state: StateRequest = {
        "config_hash": config.fingerprint,
        "masks": ",".join(m["name"] for m in config.masks),
        "tessera_version": __version__,
        "log_format": config.format.describe(),
        "format": state_format,
    }
    if load is not None:
        state["load"] = path_of(load)
    if save is not None:
        state["save"] = path_of(save)
    return state


def year_reference(paths: Iterable[str]) -> int:
    """The instant (microseconds) that completes times read without a year: the latest modification time of the
    files, or now for standard input and streams (a log is written before its file's last change)."""
    latest = None
    for path in paths:
        if path == "-":
            continue
        try:
            st = os.stat(path)
        except OSError:
            continue
        if stat.S_ISREG(st.st_mode):
            latest = st.st_mtime_ns if latest is None else max(latest, st.st_mtime_ns)
    if latest is None:
        latest = time.time_ns()
    return latest // 1000


def with_year_reference(fmt: LogFormat, paths: Iterable[str]) -> LogFormat:
    """`fmt` with the `year_reference` of `paths` when its time format reads times without a year."""
    if fmt.get("ts_format") and fmt.get("year_reference") is None:
        fmt = cast("LogFormat", {**fmt, "year_reference": year_reference(paths)})
    return fmt


def request_of(runs: list[list[str]], config: Settings, *, recount: bool = False, values: int | None = None,
               values_compare: bool = False, windows: Sequence[Window] | None = None,
               state: StateRequest | None = None) -> MineRequest:
    """The engine request for `runs` with `config`."""
    request: MineRequest = {
        "runs": runs,
        "format": with_year_reference(config.format.request(), [p for run in runs for p in run]),
        "masks": list(config.masks),
        "mining": config.mining,
        "execution": config.execution,
        "recount": recount,
    }
    if state is not None:
        request["state"] = state
    if windows:
        request["windows"] = [(_micros(a), _micros(b)) for a, b in windows]
    if values is not None:
        request["values"] = values
        request["values_compare"] = values_compare
    return request


def counting_request(runs: list[list[str]], state: PathArg, *, format: FormatArg, key: KeyArg = None,
                     masks: Iterable[MaskRule] | None, delimiters: str, on_full: OnFull, depth: int | None,
                     sim_th: float | None, max_children: int | None, max_templates: int | None, strategy: Strategy,
                     threads: int | None, chunk_bytes: int | None, values: int | None, values_compare: bool,
                     windows: Sequence[Window] | None) -> MineRequest:
    """The request of `match` and `check`: `runs` against the saved `state`, read in `format`, or else in the
    format the state's header names, or else in the one recognised from the first input. A miner setting of None
    is the state's, as its header tells (the default of `mine` for a state read from a stream). The key groups are
    the state's (a state keyed by the program holds templates that begin with it); `key` may only repeat them."""
    saved = saved_miner(state) if None in (depth, sim_th, max_children, max_templates) else {}
    saved_fmt = saved_format(state)
    key = state_keys(saved_fmt, key)
    config = settings(runs, format=format if format is not None else saved_fmt, masks=masks,
                      delimiters=delimiters, on_full=on_full,
                      depth=int(saved.get("depth", DEFAULT_DEPTH)) if depth is None else depth,
                      sim_th=float(saved.get("sim_th", DEFAULT_SIM_TH)) if sim_th is None else sim_th,
                      max_children=int(saved.get("max_children", DEFAULT_MAX_CHILDREN)) if max_children is None
                      else max_children,
                      max_templates=int(saved.get("max_templates", DEFAULT_MAX_TEMPLATES)) if max_templates is None
                      else max_templates,
                      strategy=strategy, threads=threads, chunk_bytes=chunk_bytes, warm_start=None, key=key)
    config = with_state_masks(config, state, masks)
    return request_of(runs, config, values=values, values_compare=values_compare, windows=windows,
                      state=state_request(config, load=state))


def state_keys(saved: LogFormat | None, key: KeyArg) -> list[str] | None:
    """The key groups of a call against a state whose header holds the format `saved`: the state's own, which `key`
    may repeat but not change (records read with other keys than their templates' fit none of them). None: no keys
    to apply (the header does not tell, and none were given)."""
    given = None if key is None else [key] if isinstance(key, str) else list(key)
    if saved is None:
        return given
    mined = [str(k) for k in cast("Sequence[str]", saved.get("key_groups") or [])]
    if given is not None and given != mined:
        raise ValueError(f"the state was mined with key fields {mined or 'none'}, {given or 'none'} given: a record "
                         "is matched with the fields its templates begin with (leave key out to use the state's)")
    return mined


def track(request: MineRequest, timeline: int | None, locations: bool) -> None:
    """Asks `request` for counts per time bucket of `timeline` seconds and for the file, line and offset of each
    template's first and last record (`result.timeline()`; `first_at` and `last_at` in the run columns of
    `result.raw`)."""
    if timeline is not None:
        request["timeline"] = timeline
    if locations:
        request["locations"] = True


def saved_header(path: PathArg) -> StateHeader | None:
    """The header of the state at `path`, read by the engine after it verified the whole file (size, structure,
    checksum): one that cannot be read or used raises `CoreStateError`, so that no byte of a damaged state is
    trusted. None for a pipe or device, which can be read once only: the engine's load reads and verifies it."""
    name = path_of(path)
    try:
        st = os.stat(name)
    except OSError:
        st = None  # the engine reports the file in its own words
    if st is not None and not stat.S_ISREG(st.st_mode):
        return None
    key = (name, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns) if st is not None else None
    if key is not None and _HEADERS.get("key") == key:
        return cast("StateHeader", _HEADERS["header"])
    header = _core.state_header(name)
    if key is not None:
        _HEADERS.update(key=key, header=header)
    return header


# The last header read: `match` and `check` ask for the format and the miner settings of one state.
_HEADERS: dict[str, Any] = {}


def saved_format(path: PathArg) -> LogFormat | None:
    """The log format a state was mined with, as a save through this package wrote it into the state's header
    (`format`, the JSON of the request's format), or None when the header holds another description or the state
    is a stream (`saved_header`)."""
    import json

    header = saved_header(path)
    text = header["format"] if header is not None else None
    try:
        fmt = json.loads(text) if text else None
    except (ValueError, RecursionError):
        return None
    if not isinstance(fmt, dict) or not _is_format(fmt):
        return None
    return cast("LogFormat", fmt)


def _is_format(fmt: dict[str, Any]) -> bool:
    """Whether `fmt` is a `format` dict of a request: the keys of its kind, each value of its declared type. A header
    holds what any writer put there, and the request must not fail on it as if the caller had passed it."""
    import typing

    from tessera import types

    kinds: dict[Any, Any] = {"plain": types.PlainFormat, "regex": types.RegexFormat, "json": types.JsonFormat}
    kind = fmt.get("kind")
    layout = kinds.get(kind) if isinstance(kind, str) else None
    if layout is None:
        return False
    hints = typing.get_type_hints(layout)
    return layout.__required_keys__ <= fmt.keys() <= hints.keys() and all(
        _fits(value, hints[key]) for key, value in fmt.items())


def _fits(value: Any, hint: Any) -> bool:
    import typing

    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin is Union or type(hint).__name__ == "UnionType":
        return any(_fits(value, a) for a in args)
    if origin is Literal:
        return value in args
    if origin is not None and issubclass(origin, Sequence):
        return isinstance(value, list) and all(_fits(v, args[0]) for v in value)
    if hint is type(None):
        return value is None
    if hint is bool:
        return isinstance(value, bool)
    if hint is int:
        return isinstance(value, int) and not isinstance(value, bool) and -(2**63) <= value < 2**63
    if hint is str:
        # A lone surrogate (an escape in the JSON text) has no UTF-8 form for the engine.
        return isinstance(value, str) and _utf8(value)
    return False


def _utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeError:
        return False
    return True


def saved_miner(path: PathArg) -> dict[str, int | float]:
    """The miner settings a state was mined with (`depth`, `sim_th`, `max_children`, `max_templates`), none for a
    stream (`saved_header`)."""
    header = saved_header(path)
    if header is None:
        return {}
    return {"depth": header["depth"], "sim_th": header["threshold_micro"] / 1e6,
            "max_children": header["max_children"], "max_templates": header["max_templates"]}


def run_names(runs: list[list[str]], names: Sequence[str] | None) -> list[str]:
    """The runs' names in results and reports: `names` when given, else each run's paths joined, standard input
    named `<stdin>`."""
    if names is not None:
        return list(names)
    return [", ".join("<stdin>" if p == "-" else display_name(p) for p in run) for run in runs]


def mine(
    paths: Paths,
    *,
    format: FormatArg = None,
    key: KeyArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
    depth: int = DEFAULT_DEPTH,
    sim_th: float = DEFAULT_SIM_TH,
    max_children: int = DEFAULT_MAX_CHILDREN,
    max_templates: int = DEFAULT_MAX_TEMPLATES,
    strategy: Strategy = DEFAULT_STRATEGY,
    threads: int | None = None,
    chunk_bytes: int | None = None,
    warm_start: bool | None = None,
    recount: bool = False,
    values: int | None = None,
    values_compare: bool = False,
    windows: Sequence[Window] | None = None,
    since: TimeArg = None,
    until: TimeArg = None,
    load: PathArg | None = None,
    save: PathArg | None = None,
    state_format: StateFormat | None = None,
    timeline: int | None = None,
    locations: bool = False,
    names: Sequence[str] | None = None,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    progress: Progress | None = None,
) -> MineResult:
    """Mines templates from log files.

    `paths`: a path, a list of paths (one run) or a list of lists (several runs, counted apart); a directory is
    read recursively and a glob or URL expanded (`tessera.inputs`), found files filtered by the `include` and
    `exclude` globs. `format`: a
    `Format`, a request `format` dict, "plain" or "json"; recognised from the first file when None. `key`: named
    groups of the format's header (a str or a list) whose values stand in front of each message, so that the same
    words of two programs make two templates (`Format.keyed`). `masks`: the
    mask rules (the default rules when None). `load` continues from a saved state, `save` writes one when done
    (gzip-compressed when the name ends in .gz; `state_format` "json" or "binary"). `values` asks for the value
    statistics of that many templates (`values_compare` compares the values of two runs). `windows`: one
    `(start, end)` per run, each bound microseconds since the epoch, a datetime or None; or `since` and `until`
    for every run: an ISO 8601 time, a duration before now such as "2h", a datetime or microseconds (records count
    when since <= time < until; those without a time are left out). `progress` is called with consumed byte
    counts. The other keywords are the engine's mining and execution settings."""
    given = given_runs(paths)
    runs = expanded(given, include, exclude)
    if load is not None:
        # A state goes on with the key fields its templates begin with.
        key = state_keys(saved_format(load), key)
    config = settings(runs, format=format, masks=masks, delimiters=delimiters, on_full=on_full, depth=depth,
                      sim_th=sim_th, max_children=max_children, max_templates=max_templates, strategy=strategy,
                      threads=threads, chunk_bytes=chunk_bytes, warm_start=warm_start, key=key)
    if load is not None:
        config = with_state_masks(config, load, masks)
    state = None
    if load is not None or save is not None:
        state = state_request(config, load=load, save=save, state_format=state_format)
    request = request_of(runs, config, recount=recount, values=values, values_compare=values_compare,
                         windows=windows_of(runs, windows, since, until), state=state)
    track(request, timeline, locations)
    with stdin_replayed([p for run in runs for p in run]):
        raw = _engine_call(_core.mine, request, progress)
    result = MineResult(raw, run_names(given, names))
    result.bucket_seconds = timeline
    return result


def match(
    paths: Paths,
    *,
    state: PathArg,
    exact: bool = False,
    format: FormatArg = None,
    key: KeyArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
    depth: int | None = None,
    sim_th: float | None = None,
    max_children: int | None = None,
    max_templates: int | None = None,
    strategy: Strategy = DEFAULT_STRATEGY,
    threads: int | None = None,
    chunk_bytes: int | None = None,
    values: int | None = None,
    values_compare: bool = False,
    windows: Sequence[Window] | None = None,
    since: TimeArg = None,
    until: TimeArg = None,
    timeline: int | None = None,
    locations: bool = False,
    names: Sequence[str] | None = None,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    progress: Progress | None = None,
) -> MatchResult:
    """Assigns the records of log files to the templates of the saved `state` without learning: the result's
    templates are the state's, counted in these runs, and `unmatched` counts the records that fit none. With
    `exact`, a record fits a template only when every constant token is equal. The masks and mining parameters
    must be those the state was mined with (its fingerprint says so); `depth`, `sim_th`, `max_children` and
    `max_templates` default to the state's. Without `format`, the records are read in
    the format the state was mined with, as its header tells, or else in the one recognised from the first file.
    The key fields are the state's: `key` may repeat them, never change them."""
    given = given_runs(paths)
    runs = expanded(given, include, exclude)
    request = counting_request(runs, state, format=format, key=key, masks=masks, delimiters=delimiters,
                               on_full=on_full, depth=depth, sim_th=sim_th, max_children=max_children,
                               max_templates=max_templates, strategy=strategy, threads=threads,
                               chunk_bytes=chunk_bytes, values=values, values_compare=values_compare,
                               windows=windows_of(runs, windows, since, until))
    request["exact"] = exact
    track(request, timeline, locations)
    with stdin_replayed([p for run in runs for p in run]):
        raw = _engine_call(_core.match_state, request, progress)
    matched = MatchResult(raw, run_names(given, names))
    matched.bucket_seconds = timeline
    return matched


def check(
    paths: Paths,
    *,
    state: PathArg,
    format: FormatArg = None,
    key: KeyArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
    depth: int | None = None,
    sim_th: float | None = None,
    max_children: int | None = None,
    max_templates: int | None = None,
    strategy: Strategy = DEFAULT_STRATEGY,
    threads: int | None = None,
    chunk_bytes: int | None = None,
    values: int | None = None,
    values_compare: bool = False,
    windows: Sequence[Window] | None = None,
    since: TimeArg = None,
    until: TimeArg = None,
    timeline: int | None = None,
    locations: bool = False,
    names: Sequence[str] | None = None,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    progress: Progress | None = None,
) -> CheckResult:
    """Checks log files against the saved `state`: the records are matched as `match` does, and those that fit
    no template are mined by themselves into `new_templates`; `depth`, `sim_th`, `max_children` and
    `max_templates` default to the state's. `result.verdict(...)` is the gate's verdict and `result.passed` its
    default one (records, each of which fitted, and no unparsed line); `result.report(...)` renders the run against
    the state and follows the verdict."""
    given = given_runs(paths)
    runs = expanded(given, include, exclude)
    request = counting_request(runs, state, format=format, key=key, masks=masks, delimiters=delimiters,
                               on_full=on_full, depth=depth, sim_th=sim_th, max_children=max_children,
                               max_templates=max_templates, strategy=strategy, threads=threads,
                               chunk_bytes=chunk_bytes, values=values, values_compare=values_compare,
                               windows=windows_of(runs, windows, since, until))
    track(request, timeline, locations)
    with stdin_replayed([p for run in runs for p in run]):
        raw = _engine_call(_core.check_state, request, progress)
    checked = CheckResult(raw, run_names(given, names), state_name=display_name(path_of(state)))
    checked.bucket_seconds = timeline
    return checked


def diff(
    before: Paths | MineResult,
    after: Paths | MineResult,
    *,
    matcher: str = DEFAULT_MATCHER,
    threshold: float | None = None,
    rules: Sequence[tuple[str, str]] | None = None,
    ratio: float = DEFAULT_RATIO,
    min_count: int = DEFAULT_MIN_COUNT,
    min_new_count: int = DEFAULT_MIN_NEW_COUNT,
    format: FormatArg = None,
    key: KeyArg = None,
    masks: Iterable[MaskRule] | None = None,
    delimiters: str = DEFAULT_DELIMITERS,
    on_full: OnFull = DEFAULT_ON_FULL,
    depth: int = DEFAULT_DEPTH,
    sim_th: float = DEFAULT_SIM_TH,
    max_children: int = DEFAULT_MAX_CHILDREN,
    max_templates: int = DEFAULT_MAX_TEMPLATES,
    strategy: Strategy = DEFAULT_STRATEGY,
    threads: int | None = None,
    chunk_bytes: int | None = None,
    since: TimeArg = None,
    until: TimeArg = None,
    timeline: int | None = None,
    locations: bool = False,
    names: Sequence[str] | None = None,
    include: Sequence[str] = (),
    exclude: Sequence[str] = (),
    progress: Progress | None = None,
) -> DiffResult:
    """Compares two runs: the templates only in `after` are new, those only in `before` disappeared, and those in
    both whose share of the records moved by at least `ratio` (with at least `min_count` records on one side)
    changed. New and disappeared templates need `min_new_count` records. `matcher` ("exact", "token_subset",
    "jaccard", "jaccard_idf", "overlap" or "rules", with `threshold` or `rules`) pairs templates that exist in one
    run only, so a reworded message counts as changed rather than new.

    `before` and `after` are paths (each a path or a list of paths; both are mined in one call as two runs, so the
    same message gets the same template in both) or results of `mine`. `since` and `until` (as for `mine`) bound
    the records of both runs that are mined here; `timeline` (bucket seconds) gives each new and changed template
    the time its change `started`, and `locations` the places of each template's first and last record."""
    if isinstance(before, MineResult) or isinstance(after, MineResult):
        sides = []
        for side, label in ((before, "before"), (after, "after")):
            if not isinstance(side, MineResult):
                side = mine(side, format=format, key=key, masks=masks, delimiters=delimiters, on_full=on_full,
                            depth=depth, sim_th=sim_th, max_children=max_children, max_templates=max_templates,
                            strategy=strategy, threads=threads, chunk_bytes=chunk_bytes, since=since, until=until,
                            timeline=timeline, locations=locations, include=include, exclude=exclude,
                            progress=progress)
            sides.append(side)
        (b, a) = sides
        b_run, a_run = b.run, a.run
        if names is not None:
            b_run, a_run = _renamed(b_run, names[0]), _renamed(a_run, names[1])
        return DiffResult.compare(b.templates, b_run, a.templates, a_run, ratio=ratio, min_count=min_count,
                                  min_new_count=min_new_count, matcher=matcher, threshold=threshold, rules=rules)
    before_runs, after_runs = given_runs(before), given_runs(after)
    if len(before_runs) != 1 or len(after_runs) != 1:
        raise ValueError("diff compares two runs: give before and after each as a path or a list of paths")
    given = before_runs + after_runs
    runs = expanded(given, include, exclude)
    config = settings(runs, format=format, masks=masks, delimiters=delimiters, on_full=on_full, depth=depth,
                      sim_th=sim_th, max_children=max_children, max_templates=max_templates, strategy=strategy,
                      threads=threads, chunk_bytes=chunk_bytes, warm_start=None, key=key)
    request = request_of(runs, config, windows=windows_of(runs, None, since, until))
    track(request, timeline, locations)
    with stdin_replayed([p for run in runs for p in run]):
        raw = _engine_call(_core.mine, request, progress)
    mined = MineResult(raw, run_names(given, names))
    b_side = [tpl.in_run(0) for tpl in mined.templates]
    a_side = [tpl.in_run(1) for tpl in mined.templates]
    return DiffResult.compare(b_side, mined.runs[0], a_side, mined.runs[1], ratio=ratio, min_count=min_count,
                              min_new_count=min_new_count, matcher=matcher, threshold=threshold, rules=rules)


def _renamed(run: Run, name: str) -> Run:
    from dataclasses import replace

    return replace(run, name=name)

