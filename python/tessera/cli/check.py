"""`tessera check`: the gate of a CI job. Lists the templates of log files that a saved state does not know and the
lines the log format could not read; exit 0 when the check passes, 1 when it fails, 2 on an error.

The verdict (see `tessera.cli.gate`) decides the exit status, the JUnit report's failing test cases, the GitHub
summary's headline, the workflow annotations and the JSON's `passed`. To accept today's new templates into the
baseline, mine today's logs into the state the next check loads: `tessera mine --load STATE --save STATE LOGS`.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING, Any

from tessera.cli.gate import (
    Verdict,
    add_gate_options,
    annotation_place,
    workflow_commands,
    gate_columns,
    ignore_rules,
    judge,
    template_row,
)
from tessera.cli.options import Parser, add_output_options, add_state_command
from tessera.cli.output import progress_for, report_targets, write_json, write_reports
from tessera.cli.settings import key_fields, state_format, state_miner_options
from tessera.console import Output, check_summary

if TYPE_CHECKING:
    from tessera.results import CheckResult


def add_parser(sub: argparse._SubParsersAction[Parser]) -> None:
    p = add_state_command(sub, "check", "list what log files hold that a saved state does not know (new templates, "
                                        "unparsed lines); exit 0 when the check passes, 1 when it fails, 2 on an "
                                        "error")
    add_output_options(p, "new templates", gate=True)
    add_gate_options(p)


def run(args: argparse.Namespace) -> int:
    import tessera.api
    from tessera.results import render_report

    targets = report_targets(args)
    rules = ignore_rules(args)
    fmt = key_fields(args, state_format(args), args.load)
    options = state_miner_options(args)
    progress = progress_for(args.paths, args)
    try:
        result = tessera.api.check(args.paths, state=args.load, format=fmt, **options, progress=progress)
    finally:
        progress.close()
    verdict = judge(result.new_templates, fail_on=args.fail_on, rules=rules, allow=args.allow,
                    unparsed=result.unparsed_templates, unparsed_lines=result.run.unparsed,
                    allow_unparsed=args.allow_unparsed, records=result.run.records, allow_empty=args.allow_empty)

    def render(kind: str) -> str:
        if kind == "github-annotations":
            return workflow_commands(verdict, annotation_place(args.paths[0]))
        data = gate_columns(dict(result.comparison().report_data()), verdict)
        return render_report(kind, data, top=args.top)

    if write_reports(targets, render):
        return verdict.exit_status
    if args.json:
        write_json(check_json(result, verdict, fmt, args))
    else:
        check_summary(Output(), result, verdict, args.top, args.allow)
    if not verdict.passed:
        sys.stderr.write("tessera: check failed: " + "; ".join(verdict.reasons) + "\n")
    return verdict.exit_status


def check_json(result: CheckResult, verdict: Verdict, fmt: Any, args: argparse.Namespace) -> dict[str, Any]:
    """The check as JSON: the verdict and its reasons, the run, and rows of templates (new, muted, unparsed)."""
    from dataclasses import asdict

    failing = {t.id for t in verdict.failing}
    state = {"path": args.load, "templates": len(result.model), "at_limit": "pooled" in result.raw}
    if "pooled" in result.raw:
        state["pooled"] = sum(n for run in result.raw["pooled"] for _, n in run)
    return {
        "command": "check",
        "passed": verdict.passed,
        "reasons": verdict.reasons,
        "format": fmt,
        "state": state,
        "fail_on": args.fail_on,
        "runs": [asdict(run) for run in result.runs],
        "unparsed": [template_row(t) for t in verdict.unparsed],
        "new": [template_row(t, failing=t.id in failing) for t in result.new_templates
                if all(t.id != m.id for m, _ in verdict.muted)],
        "muted": [template_row(t, rule=rule.source) for t, rule in verdict.muted],
        "templates": [template_row(t) for t in result.top()],
    }
