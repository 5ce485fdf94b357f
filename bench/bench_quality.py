"""Quality of the templates on the labelled development corpus: GA, FGA, PA, FTA, and the mining speed.

Every system of `bench/quality/corpus.py` (and every hand-labelled sample) is mined on its own, as a log of its
own, with each setting below; every line is then assigned to the template the finished miner gives it (the
counting pass's assignment), and the assignment is scored against the ground truth:

- GA, grouping accuracy: the share of lines whose group (the lines of their template) is exactly the set of lines
  of their true template.
- FGA: the F1 of grouping: precision = templates whose group is a true group / templates found, recall = the same
  / true templates.
- PA, parsing accuracy: the share of lines whose template text equals the true template, with every mask token
  `<NAME>` read as `<*>`.
- FTA: the F1 over templates where a template counts as right when its group is a true group and its text is the
  true text.

Figures are the mean over the systems of each half of the corpus: `tuned` (the systems settings may be chosen
on), `held-out` (never looked at while choosing) and the hand-labelled samples. Speed: one engine call as the package
builds it, on one file made of every system's lines (both halves), median of the repeats, as MB/s and as a ratio
to the first setting (the package defaults), run alternately in this process. The figures are the process's
CPU time (the call mines on one thread), which a machine shared with other work inflates far less than the wall
time; the wall-time ratio is shown beside them.

Usage: PYTHONPATH=python python3 bench/bench_quality.py [--lines N] [--speed-lines N] [--repeat N]
       [--only NAME,NAME | --only "NAME;NAME"] [--detail] [--grouping] [--causes N] [--split-datetime]
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import sys
import tempfile
import time
from collections import defaultdict
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "quality"))

import corpus  # noqa: E402
import grouping  # noqa: E402

from tessera import Format, _core  # noqa: E402
from tessera import api  # noqa: E402
from tessera import defaults  # noqa: E402

MASK_TOKEN = re.compile(r"<[A-Z][A-Z0-9_]*>")


@dataclass
class Setting:
    """One way to mine: masks (None: the package's), delimiters and miner parameters (None: the package's), and
    extra engine request keys."""

    name: str
    masks: list[dict[str, Any]] | None = None
    delimiters: str | None = None
    depth: int | None = None
    sim_th: float | None = None
    separators: bool | None = None
    options: dict[str, Any] = field(default_factory=dict)
    mining_options: dict[str, Any] = field(default_factory=dict)

    def mining(self) -> dict[str, Any]:
        extra = {} if self.separators is None else {"separators": self.separators}
        return {**extra, **self.mining_options,
            "delimiters": defaults.DEFAULT_DELIMITERS if self.delimiters is None else self.delimiters,
            "on_full": None,
            "depth": defaults.DEFAULT_DEPTH if self.depth is None else self.depth,
            "sim_th": defaults.DEFAULT_SIM_TH if self.sim_th is None else self.sim_th,
            "max_children": defaults.DEFAULT_MAX_CHILDREN,
            "max_templates": defaults.DEFAULT_MAX_TEMPLATES,
        }

    def rules(self) -> list[dict[str, Any]]:
        if self.masks is not None:
            return self.masks
        package = getattr(defaults, "default_masks", None)
        return list(package()) if callable(package) else _core.default_masks()


def rule(name: str, pattern: str, token: str) -> dict[str, Any]:
    return {"name": name, "pattern": pattern, "token": token, "ascii": True, "check": None}


# Candidate mask rules, each placed before the engine's default rules.
CANDIDATE_RULES = {
    "url": rule("url", r"\b[A-Za-z][A-Za-z0-9+.-]*://[^\s\"'<>]+", "<URL>"),
    "hostport": rule("hostport", r"\b[A-Za-z][\w-]*(?:\.[\w-]+)+:\d{1,5}\b", "<HOSTPORT>"),
    "clfdate": rule("clfdate", r"\b\d{1,2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2}(?: [+-]\d{4})?", "<TS>"),
    "logtime": rule("logtime", r"\b\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}(?:\.\d+)?\b", "<TS>"),
    "time": rule("time", r"\b\d{2}:\d{2}:\d{2}(?:[.,]\d+)?\b", "<TIME>"),
    "date": rule("date", r"\b\d{4}-\d{2}-\d{2}\b", "<DATE>"),
    "dur": rule("dur", r"\b\d+(?:\.\d+)?(?:ns|us|ms|s|m|h)\b", "<DUR>"),
    "size": rule("size", r"\b\d+(?:\.\d+)?(?:[KMGT]i?B|B|[kKMG])\b", "<SIZE>"),
    "hexid": rule("hexid", r"\b[0-9a-fA-F]{12,}\b", "<HEX>"),
    "path1": rule("path1", r"(?:^|\B)/[\w.-]+(?:/[\w.-]+)*/?", "<PATH>"),
}


def with_rules(*names: str) -> list[dict[str, Any]]:
    return [CANDIDATE_RULES[n] for n in names] + _core.default_masks()


def readable_settings() -> list[Setting]:
    """The engine's readable rules, and each of them left out (the list is then no longer the scanner's suffix, so
    only its quality figures mean anything)."""
    readable = _core.readable_masks()
    out = [Setting("readable masks", masks=readable, separators=True)]
    # A date and a time with a space between them as two masks (`<DATE> <TIME>`), for labels that split them.
    apart = [dict(r, pattern=r["pattern"].split("|\\b", 1)[1].join(["\\b", ""])) if r["name"] == "ts" else r
             for r in readable]
    out.append(Setting("readable date+time apart", masks=apart, separators=True))
    for i, r in enumerate(readable):
        if r["name"] not in ("uuid", "ts", "ip", "hex", "num"):
            out.append(Setting(f"readable without {r['name']}", masks=readable[:i] + readable[i + 1:], separators=True))
    return out


def settings() -> list[Setting]:
    """The settings compared: the package defaults first (the speed baseline), then each option alone."""
    out = [
        Setting("package defaults"),
        Setting("separators on", separators=True),
        Setting("separators off", separators=False),
        Setting("whitespace delimiters", delimiters=" \t", separators=True),
        Setting("delimiters without =", delimiters=" \t,;()[]{}\"'|", separators=True),
        Setting("delimiters without ()", delimiters=" \t=,;[]{}\"'|", separators=True),
        Setting("delimiters + :", delimiters=" \t=,;()[]{}\"'|:", separators=True),
        Setting("engine default masks", masks=_core.default_masks(), separators=True),
        # The package defaults before separators, the few-constants split, merged runs and affixes, for speed ratios
        # against them.
        Setting("separators off, no split, engine masks", masks=_core.default_masks(), separators=False,
                mining_options={"split_constants": 0, "merge_runs": False, "affixes": False}),
        Setting("package defaults, readable masks", masks=_core.readable_masks()),
        Setting("affixes on", mining_options={"affixes": True}),
        Setting("affixes off", mining_options={"affixes": False}),
        Setting("readable masks + affixes", masks=_core.readable_masks(), mining_options={"affixes": True}),
    ]
    for name in CANDIDATE_RULES:
        out.append(Setting(f"mask {name}", masks=with_rules(name), separators=True))
    out.append(Setting("masks all", masks=with_rules(*CANDIDATE_RULES), separators=True))
    out += readable_settings()
    for th in (0.3, 0.5, 0.6):
        out.append(Setting(f"sim_th {th}", sim_th=th, separators=True))
    for depth in (3, 5, 6):
        out.append(Setting(f"depth {depth}", depth=depth, separators=True))
    return out + grouping_settings()


def grouping_settings() -> list[Setting]:
    """The engine's grouping options."""
    out = [Setting(f"split_constants {k}", mining_options={"split_constants": k}) for k in (0, 2, 3, 4)]
    return out + [Setting(f"merge_runs {on}", mining_options={"merge_runs": on}) for on in (False, True)]


# ---------------------------------------------------------------------------------------------------------------
# Scoring


def normal(text: str) -> str:
    return MASK_TOKEN.sub("<*>", text).strip()


def score(truth: Sequence[str], groups: Sequence[Any], texts: Sequence[str]) -> dict[str, float]:
    """GA, FGA, PA and FTA of one log: `truth` the true template of each line, `groups` the found group key of each
    line, `texts` the found template text of each line."""
    true_lines: dict[str, list[int]] = defaultdict(list)
    found_lines: dict[Any, list[int]] = defaultdict(list)
    for i, (t, g) in enumerate(zip(truth, groups)):
        true_lines[t].append(i)
        found_lines[g].append(i)
    n = len(truth)
    exact_groups = 0
    exact_templates = 0
    grouped = 0
    for g, lines in found_lines.items():
        t = truth[lines[0]]
        if true_lines[t] == lines:
            exact_groups += 1
            grouped += len(lines)
            if normal(texts[lines[0]]) == t:
                exact_templates += 1
    parsed = sum(1 for t, x in zip(truth, texts) if normal(x) == t)

    def f1(right: int) -> float:
        p = right / len(found_lines) if found_lines else 0.0
        r = right / len(true_lines) if true_lines else 0.0
        return 2 * p * r / (p + r) if p + r else 0.0

    return {"GA": grouped / n, "FGA": f1(exact_groups), "PA": parsed / n, "FTA": f1(exact_templates)}


def mine_lines(setting: Setting, lines: Sequence[str],
               template_tokens: dict[Any, list[str]] | None = None) -> tuple[list[Any], list[str]]:
    """The group and the template text of every line: mine all lines, then assign each to its final template.
    `template_tokens`, when given, receives the tokens of every template a line was assigned to."""
    config = package_settings(setting, [["-"]])
    request: dict[str, Any] = {"state": api.state_request(config), "format": config.format.request(),
                               "masks": list(config.masks), "mining": {**config.mining, **setting.mining()},
                               **setting.options}
    miner = _core.NativeMiner(request)  # type: ignore[arg-type]
    miner.add_many(lines)
    display = display_texts(miner)
    hits, indexes = miner.match_many(lines)
    groups: list[Any] = []
    texts: list[str] = []
    for i, (line, k) in enumerate(zip(lines, indexes)):
        if k is None:
            groups.append(("unmatched", i))
            texts.append(line)
        else:
            groups.append(hits[k][0])
            texts.append(display.get(hits[k][0], hits[k][1]))
            if template_tokens is not None:
                template_tokens[hits[k][0]] = hits[k][1].split(" ")
    return groups, texts


def display_texts(miner: Any) -> dict[str, str]:
    """Template id to the text the package shows, when the result carries a display text of its own."""
    columns = miner.result()["templates"]
    return dict(zip(columns["ids"], columns.get("displays", columns["texts"])))


def evaluate(setting: Setting, logs: dict[str, list[tuple[str, str]]]) -> dict[str, dict[str, float]]:
    out = {}
    for name, rows in logs.items():
        lines = [line for line, _ in rows]
        groups, texts = mine_lines(setting, lines)
        out[name] = score([t for _, t in rows], groups, texts)
    return out


# ---------------------------------------------------------------------------------------------------------------
# Causes of parsing errors


def _as_pattern(template: str) -> re.Pattern[str]:
    """`template` as a regular expression over texts: every `<*>` any non-empty stretch, the rest literal."""
    return re.compile("(.+?)".join(re.escape(part) for part in template.split("<*>")), re.S)


def cause(truth: str, found: str, masked: str) -> str:
    """Why a line's template text `found` (masks read as `<*>`) is not the true template `truth`; `masked` is the
    line as the masks left it (masks read as `<*>`):

    - `mask cut`: the same constants, but a variable is written as other masks or with bits of itself left as
      text (`<*>:<*>` or `/<*>` for one `<*>`, a date as three masks);
    - `variable kept`: a variable of the truth is left as constant text in the template;
    - `mask ate constant`: the template has `<*>` where the truth keeps a constant, and a mask put it there;
    - `miner merged`: the same, but the masked line still had the constant: the miner made it `<*>`;
    - `other`: anything else (a different cut into tokens, separators, both kinds at once).
    """
    m = _as_pattern(truth).fullmatch(found)
    if m is not None:
        return "mask cut" if all("<*>" in g for g in m.groups()) else "variable kept"
    if _as_pattern(found).fullmatch(truth) is not None:
        return "miner merged" if _as_pattern(truth).fullmatch(masked) is not None else "mask ate constant"
    return "other"


CAUSES = ("mask cut", "variable kept", "mask ate constant", "miner merged", "other")


def causes(setting: Setting, logs: dict[str, list[tuple[str, str]]], halves: dict[str, list[str]],
           examples: int) -> None:
    """Prints, per half, the share of lines that are parsed wrong by cause, and the most frequent wrong texts."""
    per_log: dict[str, dict[str, int]] = {}
    seen: dict[str, dict[tuple[str, str, str], int]] = {}
    for name, rows in logs.items():
        lines = [line for line, _ in rows]
        _, texts = mine_lines(setting, lines)
        masked = _core.NativeMasker(setting.rules()).mask_many(lines)
        counts = dict.fromkeys(CAUSES, 0)
        wrong: dict[tuple[str, str, str], int] = defaultdict(int)
        for (_, truth), text, plain in zip(rows, texts, masked):
            found = normal(text)
            if found != truth:
                why = cause(truth, found, normal(plain))
                counts[why] += 1
                wrong[(why, truth, found)] += 1
        per_log[name] = {**counts, "lines": len(rows)}
        seen[name] = wrong
    print(f"\nwrong lines by cause ({setting.name}): share of all lines, mean over the logs of each half")
    print(f"{'half':9} " + " ".join(f"{c:>17}" for c in CAUSES))
    for half, names in halves.items():
        shares = [statistics.fmean(per_log[n][c] / per_log[n]["lines"] for n in names) for c in CAUSES]
        print(f"{half:9} " + " ".join(f"{x:17.3f}" for x in shares))
    if examples:
        for half, names in halves.items():
            pooled: dict[tuple[str, str, str], int] = defaultdict(int)
            for n in names:
                for key, count in seen[n].items():
                    pooled[(n, *key)] += count
            print(f"\n{half}: most frequent wrong templates")
            for (n, why, truth, found), count in sorted(pooled.items(), key=lambda kv: (-kv[1], kv[0]))[:examples]:
                print(f"  {count:5} {n:12} {why:17} {truth!r}\n{'':37}{found!r}")


def mean(per_log: dict[str, dict[str, float]], names: Sequence[str]) -> dict[str, float]:
    return {k: statistics.fmean(per_log[n][k] for n in names) for k in ("GA", "FGA", "PA", "FTA")}


# ---------------------------------------------------------------------------------------------------------------
# Speed


def package_settings(setting: Setting, runs: list[list[str]]) -> api.Settings:
    m = setting.mining()
    return api.settings(runs, format=Format.plain(), masks=setting.rules(), delimiters=m["delimiters"], on_full="pool",
                        depth=m["depth"], sim_th=m["sim_th"], max_children=m["max_children"],
                        max_templates=m["max_templates"], strategy="sequential", threads=None, chunk_bytes=None,
                        warm_start=None)


def time_mining(setting: Setting, path: str) -> tuple[float, float]:
    """CPU and wall seconds of one engine call mining `path` as the package builds the request, with the setting's
    mining keys."""
    config = package_settings(setting, [[path]])
    request = api.request_of([[path]], config)
    request["mining"] = {**request["mining"], **setting.mining()}  # type: ignore[typeddict-item]
    request.update(setting.options)  # type: ignore[typeddict-item]
    cpu, wall = time.process_time(), time.perf_counter()
    _core.mine(request)
    return time.process_time() - cpu, time.perf_counter() - wall


# ---------------------------------------------------------------------------------------------------------------
# Grouping steps after mining, measured on the package defaults' assignment (bench/quality/grouping.py)

GROUPING_STEPS: dict[str, dict[str, Any]] = {
    "package defaults": {},
    "few constants <= 2": {"few": 2},
    "few constants <= 3": {"few": 3},
    "few constants <= 4": {"few": 4},
    "few <= 3, each on 2+ lines": {"few": 3, "repeat": 2},
    "few <= 3, each on 3+ lines": {"few": 3, "repeat": 3},
    "merge <*> runs": {"merge": True},
    "few <= 3 + merge runs": {"few": 3, "merge": True},
    "few <= 3 (2+ lines) + merge runs": {"few": 3, "repeat": 2, "merge": True},
    "few <= 4 (2+ lines) + merge runs": {"few": 4, "repeat": 2, "merge": True},
}


def grouping_report(logs: dict[str, list[tuple[str, str]]], halves: dict[str, Sequence[str]]) -> None:
    """Lines lost to GA by reason, then GA/FGA/PA/FTA with each grouping step applied after mining."""
    setting = Setting("package defaults")
    masker = _core.NativeMasker(setting.rules())
    mined = {}
    for name, rows in logs.items():
        lines = [line for line, _ in rows]
        tokens: dict[Any, list[str]] = {}
        groups, texts = mine_lines(setting, lines, tokens)
        line_tokens = grouping.tokens_of(masker.mask_many(lines), setting.mining()["delimiters"])
        mined[name] = ([t for _, t in rows], groups, texts, tokens, line_tokens)
    print("share of lines in wrongly grouped true templates, by reason (package defaults):")
    for half, names in halves.items():
        lost: defaultdict[str, float] = defaultdict(float)
        for name in names:
            truth, groups, _, tokens, _ = mined[name]
            for reason, n in grouping.breakdown(truth, groups, tokens).items():
                lost[reason] += n / len(truth) / len(names)
        print(f"  {half}: GA lost {sum(lost.values()):.3f}")
        for reason, share in sorted(lost.items(), key=lambda kv: -kv[1]):
            print(f"    {reason:54} {share:.3f}")
    print(f"\n{'step after mining':34} {'half':9} {'GA':>6} {'FGA':>6} {'PA':>6} {'FTA':>6}")
    for step, how in GROUPING_STEPS.items():
        per_log = {}
        for name, (truth, groups, texts, tokens, line_tokens) in mined.items():
            groups, texts = list(groups), list(texts)
            if "few" in how:
                grouping.split_few(groups, texts, tokens, line_tokens, how["few"], how.get("repeat", 1))
            if how.get("merge"):
                grouping.merge_runs(groups, texts, tokens)
            per_log[name] = score(truth, groups, texts)
        for half, names in halves.items():
            m = mean(per_log, names)
            print(f"{step:34} {half:9} {m['GA']:6.3f} {m['FGA']:6.3f} {m['PA']:6.3f} {m['FTA']:6.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=2000, help="lines per generated system")
    parser.add_argument("--speed-lines", type=int, default=20000, help="lines per system in the speed file")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", default=None,
                        help="setting names separated by commas, or by semicolons when a name holds a comma")
    parser.add_argument("--detail", action="store_true", help="print every log's figures")
    parser.add_argument("--grouping", action="store_true",
                        help="only where the package defaults lose GA, and grouping steps after mining measured")
    parser.add_argument("--split-datetime", action="store_true",
                        help="label a date and a time with a space between them as two variables")
    parser.add_argument("--causes", type=int, default=None, metavar="N",
                        help="print why lines are parsed wrong with each setting, and its N most frequent "
                        "wrong templates per half")
    args = parser.parse_args()

    chosen = settings()
    if args.only:
        # "package defaults, readable masks" is one name: a name is taken whole, and ";" separates names that
        # hold commas.
        names = {s.name for s in chosen}
        wanted = {args.only} if args.only in names else set(args.only.split(";" if ";" in args.only else ","))
        chosen = [chosen[0]] + [s for s in chosen[1:] if s.name in wanted]

    logs = {name: [(line, template) for line, template, _ in
                   corpus.lines_of(name, args.lines, split_datetime=args.split_datetime)]
            for name in corpus.SYSTEMS}
    hand = corpus.hand_samples()
    halves = {"tuned": corpus.TUNED, "held-out": corpus.HELD_OUT, "hand": sorted(hand)}
    if args.grouping:
        grouping_report({**logs, **hand}, halves)
        return

    if args.causes is not None:
        for setting in chosen:
            causes(setting, {**logs, **hand}, halves, args.causes)
        return

    print(f"{'setting':34} {'half':9} {'GA':>6} {'FGA':>6} {'PA':>6} {'FTA':>6}")
    for setting in chosen:
        per_log = evaluate(setting, {**logs, **hand})
        for half, names in halves.items():
            m = mean(per_log, names)
            print(f"{setting.name:34} {half:9} {m['GA']:6.3f} {m['FGA']:6.3f} {m['PA']:6.3f} {m['FTA']:6.3f}")
        if args.detail:
            for name, m in per_log.items():
                print(f"    {name:28} {m['GA']:6.3f} {m['FGA']:6.3f} {m['PA']:6.3f} {m['FTA']:6.3f}")

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "speed.log")
        with open(path, "w", encoding="utf-8") as f:
            for name in corpus.SYSTEMS:
                for line, _, _ in corpus.lines_of(name, args.speed_lines, seed=11):
                    f.write(line + "\n")
        size = os.path.getsize(path)
        cpu: dict[str, list[float]] = defaultdict(list)
        wall: dict[str, list[float]] = defaultdict(list)
        for _ in range(args.repeat):
            for setting in chosen:
                c, w = time_mining(setting, path)
                cpu[setting.name].append(c)
                wall[setting.name].append(w)
        base_cpu = statistics.median(cpu[chosen[0].name])
        base_wall = statistics.median(wall[chosen[0].name])
        print(f"\nspeed on {size / 1e6:.1f} MB ({len(corpus.SYSTEMS) * args.speed_lines} lines), median of {args.repeat}"
              " (CPU time; the wall-time ratio last):")
        for setting in chosen:
            c = statistics.median(cpu[setting.name])
            w = statistics.median(wall[setting.name])
            print(f"{setting.name:34} {size / c / 1e6:8.1f} MB/s  {base_cpu / c:5.2f}x  wall {base_wall / w:5.2f}x")


if __name__ == "__main__":
    main()
