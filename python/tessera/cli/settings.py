"""The settings of a command from its options: the log format (given, recognised from the input, or the one a
saved state was mined with) and the miner settings."""

from __future__ import annotations

import argparse
import os
import sys
from importlib import resources
from typing import TYPE_CHECKING, Any, cast

from tessera.cli.options import UsageError
from tessera.defaults import (
    DEFAULT_DELIMITERS,
    DEFAULT_DEPTH,
    DEFAULT_MAX_CHILDREN,
    DEFAULT_MAX_TEMPLATES,
    DEFAULT_SIM_TH,
)
from tessera.formats import fields

if TYPE_CHECKING:
    from tessera.types import LogFormat

# The bundled sample: an application log with ISO timestamps, levels, a thread tag and Python tracebacks.
SAMPLE_NAME = "app.log"
SAMPLE_PATTERN = r"^(?P<time>\S+) (?P<level>[A-Z]+) \[(?P<thread>[^\]]+)\] (?P<message>.*)$"


def sample_path() -> str:
    return str(resources.files("tessera") / "samples" / SAMPLE_NAME)


# The options that apply to one log format only, by format.
FORMAT_OPTIONS = {
    "regex": ["pattern", "message_group", "time_group", "level_group"],
    "json": ["message_key", "time_key", "level_key", "join_unterminated"],
    "plain": ["record_start"],
}


def option_name(dest: str) -> str:
    return "--" + dest.replace("_", "-")


def check_format_options(args: argparse.Namespace, kind: str) -> None:
    """Refuses options that the chosen format ("auto" when it is recognised from the input) would ignore."""
    if kind == "auto":
        for other, dests in FORMAT_OPTIONS.items():
            for dest in dests:
                if getattr(args, dest):
                    raise UsageError(f"{option_name(dest)} applies to the {other} format only: give --format {other}")
        if args.multiline:
            raise UsageError("--multiline needs --format plain (with --record-start) or --format regex")
        return
    for other, dests in FORMAT_OPTIONS.items():
        if other == kind:
            continue
        for dest in dests:
            if getattr(args, dest):
                raise UsageError(f"{option_name(dest)} applies to the {other} format only, not to {kind}")
    if kind == "json" and args.multiline:
        raise UsageError("--multiline does not apply to the json format (see --join-unterminated)")
    if kind == "plain" and args.record_start and not args.multiline:
        raise UsageError("--record-start needs --multiline")
    if kind == "plain" and args.multiline and not args.record_start:
        raise UsageError("--multiline with the plain format needs --record-start")


def wants_auto(args: argparse.Namespace, sample: bool) -> bool:
    if args.format is not None:
        return bool(args.format == "auto")
    return not sample and not args.pattern and not args.record_start


def detected_format(args: argparse.Namespace, paths: list[str]) -> LogFormat:
    """Recognises the format from the start of the first input and tells the user what was chosen."""
    from tessera.detect import DetectedFormat, detect_format

    check_format_options(args, "auto")
    if paths[0] == "-":
        from tessera.detect import detect_stdin

        found = detect_stdin()
    elif os.path.exists(paths[0]) and not os.path.isfile(paths[0]) and not os.path.isdir(paths[0]):
        # A pipe or a FIFO cannot be read twice: what a sample took would be lost to the mining.
        found = DetectedFormat(name="plain", kind="plain", note="a stream is not sampled")
    else:
        try:
            found = detect_format(paths[0])
        except OSError:
            # The mining call reports the unreadable input in its own words.
            return DetectedFormat(name="plain", kind="plain").to_request()
    if args.ts_format:
        found.ts_format = args.ts_format
    sys.stderr.write(found.describe() + "\n")
    return found.to_request()


def named_format(args: argparse.Namespace) -> LogFormat:
    """The format `--format NAME` names (a library layout or a user's format), with `--ts-format` and `--multiline`
    applied."""
    from tessera.formats.named import FormatFileError, named_formats

    try:
        formats = named_formats()
    except FormatFileError as e:
        raise UsageError(str(e)) from None
    found = formats.get(args.format)
    if found is None:
        raise UsageError(f"unknown format '{args.format}': give auto, plain, json, regex or a name that "
                         "`tessera formats` lists")
    for dests in FORMAT_OPTIONS.values():
        for dest in dests:
            if getattr(args, dest):
                raise UsageError(f"{option_name(dest)} does not apply to the {args.format} format")
    fmt = found.request(args.multiline)
    if args.ts_format:
        fmt["ts_format"] = args.ts_format
    return fmt


def format_of(args: argparse.Namespace, sample: bool) -> LogFormat:
    if args.format not in (None, "auto", "plain", "json", "regex"):
        return named_format(args)
    kind = args.format or ("regex" if sample and not args.pattern else "plain")
    if args.pattern and not args.format:
        kind = "regex"
    check_format_options(args, kind)
    if kind == "regex":
        pattern = args.pattern or (SAMPLE_PATTERN if sample else None)
        if pattern is None:
            raise UsageError("the regex format needs --pattern")
        default_groups = pattern == SAMPLE_PATTERN
        return fields.regex_fields(pattern, args.message_group or ("message" if default_groups else None),
                                   args.time_group or ("time" if default_groups else None),
                                   args.level_group or ("level" if default_groups else None), args.ts_format,
                                   args.multiline or sample)
    if kind == "json":
        return fields.json_fields(args.message_key or fields.DEFAULT_MESSAGE_KEYS,
                                  args.time_key or fields.DEFAULT_TIME_KEYS,
                                  args.level_key or fields.DEFAULT_LEVEL_KEYS, args.join_unterminated, args.ts_format)
    return fields.plain_fields(args.record_start, args.ts_format, args.multiline)


def input_files(args: argparse.Namespace, paths: list[str]) -> list[str]:
    """The files `paths` name (directories walked, globs and URLs expanded, filtered by --include and --exclude),
    with a note on standard error for each file skipped as binary."""
    from tessera.inputs import InputError, expand

    try:
        found = expand(paths, args.include, args.exclude)
    except InputError as e:
        raise UsageError(str(e)) from None
    for note in found.notes():
        sys.stderr.write(f"tessera: {note}\n")
    return found.paths


def run_name(paths: list[str]) -> str:
    """The name of a run in results and reports: its paths as given (a directory or a glob, not every file of it)."""
    from tessera.api import run_names

    return run_names([paths], None)[0]


def miner_options(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords of a `tessera.api` call for the command line's miner and execution options."""
    return {"delimiters": args.delimiters, "on_full": args.on_full, "depth": args.depth, "sim_th": args.sim_th,
            "max_children": args.max_children, "max_templates": args.max_templates, "strategy": args.strategy,
            "threads": args.threads}


def log_format(args: argparse.Namespace, paths: list[str], sample: bool = False) -> LogFormat:
    return detected_format(args, paths) if wants_auto(args, sample) else format_of(args, sample)


def format_options_given(args: argparse.Namespace) -> bool:
    return args.format is not None or args.multiline or args.ts_format is not None or any(
        getattr(args, dest) for dests in FORMAT_OPTIONS.values() for dest in dests)


def state_format(args: argparse.Namespace) -> LogFormat:
    """The log format of `match` and `check`. Without format options the records are read in the format the state
    was mined with, as its header tells; when the header does not tell, the format is recognised from the first
    file as `mine` does. Format options that give another format than the state's are refused."""
    from tessera.api import saved_format

    paths: list[str] = args.paths
    saved = saved_format(args.load)
    if not format_options_given(args):
        if saved is not None:
            sys.stderr.write(f"format     {saved['kind']}, as the state was mined\n")
            return saved
        return log_format(args, paths)
    fmt = log_format(args, paths)
    # The key fields are compared by `key_fields`.
    if saved is not None and {**fmt, "ts_format": None, "key_groups": None} != {
            **saved, "ts_format": None, "key_groups": None}:
        given, mined = _format_text(fmt), _format_text(saved)
        raise UsageError(f"the state was mined with other settings: format {mined} in the state, {given} given "
                         "(leave the format options out to read the records as the state was mined)")
    return fmt


def key_fields(args: argparse.Namespace, fmt: LogFormat, state: str | None = None) -> LogFormat:
    """`fmt` with the header fields of `--key` in front of each message; against a saved `state`, with the state's
    own key fields, which `--key` may repeat but not change."""
    from tessera.api import saved_format, state_keys

    keys = args.key
    try:
        if state is not None:
            keys = state_keys(saved_format(state), keys)
        base = cast("LogFormat", {k: v for k, v in fmt.items() if k != "key_groups"})
        return fields.with_key_groups(base, keys or [])
    except ValueError as e:
        raise UsageError(f"--key: {e}") from None


def _format_text(fmt: LogFormat) -> str:
    from tessera.formats import Format

    kind = fmt["kind"]
    if kind == "regex":
        return f"regex {fmt.get('pattern')!r}"
    if kind == "plain" and fmt.get("multiline"):
        return f"plain with record start {fmt.get('record_start')!r}"
    return kind if kind in ("plain", "json") else Format.of(fmt).describe()


# The miner options a state's header keeps, and how the command line names them.
_DEFAULTS = {"depth": DEFAULT_DEPTH, "sim_th": DEFAULT_SIM_TH, "max_children": DEFAULT_MAX_CHILDREN,
             "max_templates": DEFAULT_MAX_TEMPLATES}
STATE_MINER_OPTIONS = (("depth", "depth"), ("sim_th", "sim-th"), ("max_children", "max-children"),
                       ("max_templates", "max-templates"))


def state_miner_options(args: argparse.Namespace) -> dict[str, Any]:
    """The miner keywords of `match` and `check`: the depth, similarity, children and template limits the state was
    mined with, as its header tells. A miner option given with another value than the state's is refused, naming
    each such setting with both values; one the header does not tell falls back to `mine`'s default."""
    from tessera.api import saved_miner

    saved = saved_miner(args.load)
    options = miner_options(args)
    differing = []
    for key, flag in STATE_MINER_OPTIONS:
        given, mined = getattr(args, key), saved.get(key)
        if given is not None and mined is not None and not _same(key, given, mined):
            differing.append(f"{flag.replace('-', '_')} {_number(mined)} in the state, {_number(given)} given")
        options[key] = given if given is not None else mined if mined is not None else _DEFAULTS[key]
    if differing:
        raise UsageError("the state was mined with other settings: " + "; ".join(differing) +
                         " (leave the miner options out to use the state's)")
    if args.delimiters is None:
        options["delimiters"] = DEFAULT_DELIMITERS
    refusal = _text_settings_refusal(args.load, options)
    if refusal is not None:
        raise UsageError("the state was mined with other settings: " + refusal)
    return options


def _text_settings_refusal(state: str, options: dict[str, Any]) -> str | None:
    """Why the masks and delimiters of `options` cannot read the state, or None when they can (or when the state is
    a stream, whose header is read by the load itself).

    A state's header keeps the names of its mask rules but not their patterns, and not the delimiters: only its
    fingerprint (of masks, delimiters and miner settings) tells whether they were the same. The command line masks
    with the built-in rules the state was mined with (`state_masks`), so a state whose rules have other names was
    mined with other masks; one whose fingerprint the default delimiters give was mined with those; otherwise the
    delimiters given are not the state's, or the patterns of its rules differ, and which of them cannot be told."""
    from tessera.api import builtin_mask_lists, saved_header, state_masks
    from tessera.fingerprints import fingerprint
    from tessera.types import MiningParams

    header = saved_header(state)
    if header is None:
        return None
    mining: MiningParams = {"delimiters": options["delimiters"], "on_full": options["on_full"],
                            "depth": options["depth"], "sim_th": options["sim_th"],
                            "max_children": options["max_children"], "max_templates": options["max_templates"]}
    masks = state_masks(header, mining)
    saved = header["config_hash"]
    if fingerprint(masks, mining) == saved:
        return None
    # The built-in list of the state's rule names, to tell the delimiters apart from the rules.
    masks = next((m for m in builtin_mask_lists() if ",".join(r["name"] for r in m) == header["masks"]), masks)
    names = ",".join(m["name"] for m in masks)
    if header["masks"] != names:
        return (f"masks {header['masks'] or '(none)'!r} in the state, {names!r} given (the command line masks with "
                "the built-in rules; check a state mined with other masks through the API with the same masks)")
    given = options["delimiters"]
    if given != DEFAULT_DELIMITERS and fingerprint(masks, {**mining, "delimiters": DEFAULT_DELIMITERS}) == saved:
        return f"delimiters {DEFAULT_DELIMITERS!r} (the default) in the state, {given!r} given"
    return (f"other delimiters than {given!r}, or mask rules of the same names with other patterns (a state keeps "
            "neither its delimiters nor its patterns, only their fingerprint): give the --delimiters it was mined "
            "with")


def _same(key: str, given: float, mined: float) -> bool:
    # The engine holds the similarity in millionths: 0.4 and 0.4000001 are the same setting.
    if key == "sim_th":
        return round(float(given) * 1e6) == round(float(mined) * 1e6)
    return int(given) == int(mined)


def _number(value: float) -> str:
    return f"{value:g}" if isinstance(value, float) else str(value)
