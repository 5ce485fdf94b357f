"""`tessera check`: the gate of a CI job. Lists the templates of log files that a saved state does not know and the
lines the log format could not read; exit 0 when the check passes, 1 when it fails, 2 on an error.

The verdict (see `tessera.gate`) decides the exit status, the JUnit report's failing test cases, the GitHub
summary's headline, the workflow annotations and the JSON's `passed`. To accept today's new templates into the
baseline, mine today's logs into the state the next check loads: `tessera mine --load STATE --save STATE LOGS`.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

from tessera.cli.document import check_document
from tessera.cli.gate import add_gate_options, ignore_rules, workflow_commands
from tessera.cli.options import Parser, add_output_options, add_state_command
from tessera.cli.output import progress_for, report_targets, tracking, write_json, write_reports
from tessera.cli.settings import input_files, key_fields, run_name, state_format, state_miner_options
from tessera.console import Output, check_summary

if TYPE_CHECKING:
    from tessera.results import CheckResult, DiffResult


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = add_state_command(sub, "check", "list what log files hold that a saved state does not know (new templates, "
                                        "unparsed lines); exit 0 when the check passes, 1 when it fails, 2 on an "
                                        "error")
    add_output_options(p, "new templates", gate=True)
    add_gate_options(p)


def run(args: argparse.Namespace) -> int:
    import tessera.api
    from tessera import _core
    from tessera.gate import unread

    targets = report_targets(args)
    rules = ignore_rules(args)
    given = args.paths
    args.paths = input_files(args, given)
    fmt = key_fields(args, state_format(args), args.load)
    options = state_miner_options(args)
    progress = progress_for(args.paths, args)
    result: CheckResult | None = None
    try:
        result = tessera.api.check(args.paths, state=args.load, format=fmt, **options, since=args.since,
                                   until=args.until, **tracking(args), names=[run_name(given)], progress=progress)
    except _core.CoreSourceError as e:
        # A log file that cannot be opened or decoded is a failed check, not a passed one: nothing of it could be
        # judged. The reports still say why, since a CI job shows them, not its log.
        verdict = unread(str(e))
    finally:
        progress.close()
    if result is not None:
        verdict = result.verdict(fail_on=args.fail_on, ignore=rules, allow=args.allow,
                                 allow_unparsed=args.allow_unparsed, allow_empty=args.allow_empty)

    def render(kind: str) -> str:
        if kind == "github-annotations":
            return workflow_commands(verdict, args.paths[0])
        if result is None:
            return nothing_read(args).report(kind, top=args.top, verdict=verdict)  # type: ignore[arg-type]
        return result.report(kind, top=args.top, verdict=verdict)  # type: ignore[arg-type]

    if write_reports(targets, render):
        return verdict.exit_status
    if args.json:
        write_json(check_document(result, verdict, fmt, args.load, args.fail_on))
    elif result is not None:
        check_summary(Output(), result, verdict, args.top, args.allow)
    else:
        Output().line("verdict    FAILED: " + "; ".join(verdict.reasons))
    if not verdict.passed:
        sys.stderr.write("tessera: check failed: " + "; ".join(verdict.reasons) + "\n")
    return verdict.exit_status


def nothing_read(args: argparse.Namespace) -> DiffResult:
    """The comparison of a check whose input could not be read: no template on either side."""
    from tessera.api import display_name, run_names
    from tessera.results import DiffResult, Run

    state = Run(display_name(args.load), 0, 0, 0, 0, 0, 0, 0, False, False, 0)
    logs = Run(run_names([args.paths], None)[0], len(args.paths), 0, 0, 0, 0, 0, 0, False, False, 0)
    return DiffResult(state, logs, [], [], [], 0)
