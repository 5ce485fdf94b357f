"""Checked by mypy --strict, never run: what the stubs of tessera._core accept, refuse and return.

Every line that must not type-check carries a `type: ignore` with its error code; under --strict an ignore that
is no longer needed is itself an error, so a stub that grows too lax fails here.
"""

from typing_extensions import assert_type

from tessera import _core
from tessera.types import (
    LogFormat,
    MineRequest,
    MinerRequest,
    MiningParams,
    PositionValues,
    StateRequest,
    TemplateValueChange,
)

log_format: LogFormat = {"kind": "plain", "multiline": False}
mining: MiningParams = {"delimiters": " ", "depth": 4, "sim_th": 0.4, "max_children": 100, "max_templates": 1000}
state: StateRequest = {"config_hash": "", "masks": "", "tessera_version": "", "log_format": "", "load": "a.state"}
request: MineRequest = {
    "runs": [["a.log"], ["b.log.gz", "-"]],
    "state": state,
    "windows": [(None, 1_700_000_000_000_000), (None, None)],
    "format": log_format,
    "masks": _core.default_masks(),
    "mining": mining,
    "execution": {"strategy": "chunked", "threads": 2},
    "recount": True,
    "values": 5,
    "exact": True,
}


def progress(consumed: int) -> None:
    pass


def mining_results() -> None:
    result = _core.mine(request, progress)
    assert_type(result["runs"][0]["records"], int)
    assert_type(result["runs"][0]["tz_aware"], bool)
    assert_type(result["templates"]["runs"][0]["first"][0], int | None)
    assert_type(result["templates"]["runs"][0]["levels"][0], dict[str, int])
    assert_type(result["metrics"]["wall_total_s"], float)
    if "values" in result:
        assert_type(result["values"][0]["runs"][0][0], PositionValues)
    assert_type(result.get("value_changes"), list[TemplateValueChange] | None)
    result["unmatched"]  # type: ignore[typeddict-item]

    matched = _core.match_state(request)
    assert_type(matched["unmatched"][0][0], tuple[int, int])
    matched["model"]  # type: ignore[typeddict-item]

    checked = _core.check_state(request)
    assert_type(checked["unmatched"], list[list[tuple[int, int]]])
    assert_type(checked["model"]["ids"], list[str])
    assert_type(checked["new_templates"]["runs"][0]["counts"], list[int])


def refused_requests() -> None:
    _core.mine({"runs": [["a.log"]]})  # type: ignore[typeddict-item]
    _core.mine({**request, "recount": 1})  # type: ignore[typeddict-item]
    _core.mine(request, progress=lambda text: text.upper())  # type: ignore[attr-defined]
    bad_format: LogFormat = {"kind": "csv", "multiline": False}  # type: ignore[typeddict-item]
    no_pattern: LogFormat = {"kind": "regex", "multiline": False}  # type: ignore[typeddict-item]
    bad_mining: MiningParams = {**mining, "on_full": "Evict"}  # type: ignore[typeddict-item]
    _core.inspect_sample("text, not bytes", log_format, 3)  # type: ignore[arg-type]


def incremental() -> None:
    miner_request: MinerRequest = {"state": state, "format": log_format, "masks": [], "mining": mining}
    miner = _core.NativeMiner(miner_request)
    assert_type(miner.add_lines(["line"]), int)
    hits, indexes = miner.match_many(["record"], exact=True)
    assert_type(hits, list[tuple[str, str]])
    assert_type(indexes, list[int | None])
    assert_type(miner.result()["templates"]["texts"], list[str])
    miner.save_state("out.state", "binary")
    miner.save_state("out.state", "xml")  # type: ignore[arg-type]
    _core.NativeMiner({"format": log_format, "masks": [], "mining": mining})  # type: ignore[typeddict-item]

    masker = _core.NativeMasker(_core.default_masks())
    assert_type(masker.mask_many(["a 1"]), list[str])
    _core.NativeMasker([{"name": "n", "pattern": "p", "token": "<*>"}])  # type: ignore[typeddict-item]

    extractor = _core.NativeExtractor(_core.default_masks(), " ")
    extracted = extractor.extract("took <*> ms", ["took 5 ms"])
    first = extracted[0]
    if first is not None:
        assert_type(first[0], tuple[int, str, str])


class OwnMiner(_core.NativeMiner):  # type: ignore[misc]
    pass


def comparison_and_reports() -> None:
    new, gone, changed, unchanged = _core.compare_runs(["a"], [1], 1, ["a"], [3], 1, 2.0, 1, 1, "exact")
    assert_type(new, list[int])
    assert_type(changed[0][4], float | None)
    assert_type(unchanged, int)
    assert_type(_core.match_templates("jaccard", ["a <*>"], ["a b"], threshold=0.5), list[tuple[int, int]])

    text = _core.render_report(
        "junit",
        {"kind": "diff", "before": {"name": "a", "records": 1}, "after": {"name": "b", "records": 2},
         "new": {"texts": ["x"], "after": [2]}, "changed": {"texts": []}, "disappeared": {"texts": []},
         "unchanged": 0},
        {"top": 5},
    )
    assert_type(text, str)
    _core.render_report("html", {"kind": "analysis", "run": {"name": "a", "records": 0},  # type: ignore[arg-type]
                                 "templates": {"texts": []}, "levels": []}, {"top": 5})
    _core.render_report("junit", {"kind": "analysis", "run": {"name": "a", "records": 0},  # type: ignore[arg-type]
                                  "templates": {"texts": []}}, {"top": 5})

    sample = _core.inspect_sample(b"2026-12-01 INFO x\n", log_format, 1)
    assert_type(sample["shown"][0]["level"], str | None)
    assert_type(_core.api_version(), int)


def python_api() -> None:
    import datetime
    import pathlib

    import tessera
    from tessera import Change, CheckResult, DiffResult, Format, MatchResult, MineResult, Run, Template

    result = tessera.mine([pathlib.Path("a.log"), pathlib.Path("b.log.gz")], format=Format.regex(r"(?P<message>.*)"), depth=5,
                          save="s.json.gz", windows=[(datetime.datetime(2026, 12, 1), None)])
    assert_type(result, MineResult)
    assert_type(result.templates[0], Template)
    assert_type(result.templates[0].first, int | None)
    assert_type(result.templates[0].first_time, datetime.datetime | None)
    assert_type(result.templates[0].levels, dict[str, int])
    assert_type(result.runs[0], Run)
    assert_type(result.report("github-summary", top=5), str)
    assert_type(result.report("html"), str)
    result.report("pdf")  # type: ignore[arg-type]
    tessera.mine("a.log", on_full="drop")  # type: ignore[arg-type]
    tessera.mine("a.log", sim_th="high")  # type: ignore[arg-type]
    assert_type(tessera.match("a.log", state="s.json", exact=True), MatchResult)
    assert_type(tessera.match("a.log", state="s.json").unmatched, list[list[tuple[int, int]]])
    checked = tessera.check([["a.log"], ["b.log"]], state="s.json")
    assert_type(checked, CheckResult)
    assert_type(checked.passed, bool)
    diff = tessera.diff("a.log", result, matcher="jaccard", threshold=0.8)
    assert_type(diff, DiffResult)
    assert_type(diff.new[0], Change)
    assert_type(diff.changed[0].ratio, float | None)
    assert_type(tessera.fingerprint(_core.default_masks(), mining), str)
