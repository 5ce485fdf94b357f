"""`tessera check` and `tessera diff --fail-on-new` as CI gates, end to end through the command line: nothing
unread passes, one verdict decides the exit status and every report, known noise can be muted, and the settings
come from the state."""

import json
import os
import re
import subprocess
import sys

import pytest

PATTERN = r"^(?P<time>\S+) (?P<level>[A-Z]+) (?P<message>.*)$"
REGEX = ["--format", "regex", "--pattern", PATTERN, "--message-group", "message", "--time-group", "time",
         "--level-group", "level"]


def run_cli(*args, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [os.path.abspath("python"),
                                                                   os.environ.get("PYTHONPATH")] if p))
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=120,
                          cwd=cwd, env=env)


def day(n, seed=0):
    """A log of three kinds of records at INFO and WARN, in the regex format above."""
    shapes = ["INFO user {} logged in from 10.0.0.{}", "WARN disk {} is {}% full", "INFO job {} finished in {} ms"]
    words = ["ann", "bob", "sda", "eve"]
    return "".join(f"2024-05-01T10:{i // 60 % 60:02d}:{i % 60:02d}Z " +
                   shapes[(i + seed) % 3].format(words[(i * 7 + seed) % 4], (i * 13 + seed) % 97) + "\n"
                   for i in range(n))


@pytest.fixture
def state(tmp_path):
    """A state mined from the regex log with its levels, and the log itself."""
    log = tmp_path / "yesterday.log"
    log.write_text(day(300))
    path = tmp_path / "yesterday.state.json"
    out = run_cli("mine", str(log), *REGEX, "--save", str(path))
    assert out.returncode == 0, out.stderr
    return path


NEW_INFO = "2024-05-01T11:00:00Z INFO cache warmed in 12 ms\n"
NEW_ERROR = "2024-05-01T11:00:01Z ERROR payment 7 declined by gateway\n"
CRASH = "Segmentation fault (core dumped)\nKernel panic - not syncing: Fatal exception\n"
JSON_LINES = "".join('{"time": "2024-05-01T10:00:%02dZ", "level": "INFO", "msg": "user ann logged in"}\n' % i
                     for i in range(20))

# (case, log text, extra options, exit status, a text of the failure reason or None)
GATE_CASES = [
    ("the same kinds of records", day(100, 1), [], 0, None),
    ("a log in another format", JSON_LINES, [], 1, "20 lines could not be parsed"),
    ("a log in another format, allowed", JSON_LINES, ["--allow-unparsed", "20", "--allow-empty"], 0, None),
    ("an empty log", "", [], 1, "the run has no records"),
    ("an empty log, allowed", "", ["--allow-empty"], 0, None),
    ("a gzip file that cannot be decoded", b"\x1f\x8b\x08\x00 not deflate data", [], 1, "cannot read '"),
    ("crash lines without the header", day(50) + CRASH, [], 1, "2 lines could not be parsed"),
    ("crash lines, allowed", day(50) + CRASH, ["--allow-unparsed", "2"], 0, None),
    ("a new INFO template", day(50) + NEW_INFO, [], 1, "1 new templates (--allow 0)"),
    ("a new INFO template under --fail-on WARN", day(50) + NEW_INFO, ["--fail-on", "WARN"], 0, None),
    ("a new ERROR template under --fail-on warn", day(50) + NEW_ERROR, ["--fail-on", "warn"], 1,
     "at WARN or above"),
    ("a new ERROR template under --fail-on FATAL", day(50) + NEW_ERROR, ["--fail-on", "FATAL"], 0, None),
    ("two new templates, one allowed", day(50) + NEW_INFO + NEW_ERROR, ["--allow", "1"], 1, "2 new templates"),
    ("two new templates, both allowed", day(50) + NEW_INFO + NEW_ERROR, ["--allow", "2"], 0, None),
]


@pytest.mark.parametrize("case, text, extra, status, reason", GATE_CASES, ids=[c[0] for c in GATE_CASES])
def test_the_exit_status_json_and_junit_report_agree(tmp_path, state, case, text, extra, status, reason):
    log = tmp_path / "today.log"
    log.write_bytes(text) if isinstance(text, bytes) else log.write_text(text)
    junit = tmp_path / "junit.xml"
    summary = tmp_path / "summary.md"
    out = run_cli("check", str(log), "--state", str(state), *extra, "--report", "junit", "--output", str(junit),
                  "--report", "github-summary", "--output", str(summary))
    assert out.returncode == status, (case, out.stdout, out.stderr)
    xml = junit.read_text()
    failures = int(re.search(r'failures="(\d+)"', xml).group(1))
    assert (failures > 0) == (status == 1), (case, xml)
    lines = summary.read_text().split("\n")
    assert lines[2].startswith("**Failed: " if status else "**Passed: "), (case, lines[2])
    assert lines[4] == "| new | failing | disappeared | changed | unchanged | records |"

    out = run_cli("check", str(log), "--state", str(state), *extra, "--json")
    assert out.returncode == status, (case, out.stderr)
    result = json.loads(out.stdout)
    assert result["passed"] is (status == 0)
    if reason is None:
        assert result["reasons"] == []
    else:
        assert any(reason in r for r in result["reasons"]), result["reasons"]
        assert reason in out.stderr


def test_unparsed_lines_are_shown_as_templates_of_their_text(tmp_path, state):
    log = tmp_path / "today.log"
    log.write_text(day(50) + CRASH + "Segmentation fault (core dumped)\n")
    out = run_cli("check", str(log), "--state", str(state))
    assert out.returncode == 1
    lines = out.stdout.splitlines()
    assert "unparsed   3 lines the log format could not parse" in lines
    # Parentheses separate tokens: the template of the line reads "Segmentation fault core dumped".
    row = next(line for line in lines if line.rstrip().endswith("Segmentation fault core dumped"))
    assert row.split()[:2] == ["2", "-"]
    assert lines[lines.index(row) + 1].strip() == "first: Segmentation fault (core dumped)"
    assert lines[-1].startswith("verdict    FAILED: 3 lines could not be parsed")

    result = json.loads(run_cli("check", str(log), "--state", str(state), "--json").stdout)
    assert [(r["text"], r["count"], r["first_at"], r["last_at"]) for r in result["unparsed_templates"]] == [
        ("Segmentation fault core dumped", 2, f"{log}:51", f"{log}:53"),
        ("Kernel panic - not syncing: Fatal exception", 1, f"{log}:52", f"{log}:52")]
    assert result["format"]["kind"] == "regex" and result["unparsed"] == result["runs"][0]["unparsed"] == 3


def test_annotations_point_at_the_first_record_of_each_template(tmp_path, state):
    log = tmp_path / "today.log"
    log.write_text(day(50) + NEW_INFO + day(5) + NEW_ERROR + CRASH)
    annotations = tmp_path / "annotations.txt"
    out = run_cli("check", str(log), "--state", str(state), "--fail-on", "WARN", "--report", "github-annotations",
                  "--output", str(annotations))
    assert out.returncode == 1
    assert annotations.read_text().splitlines() == [
        f"::error file={log},line=57::new template (1 records): payment <NUM> declined by gateway",
        f"::warning file={log},line=51::new template (1 records): cache warmed in <NUM> ms",
        f"::error file={log},line=59::unparsed lines (1 records): Kernel panic - not syncing: Fatal exception",
        f"::error file={log},line=58::unparsed lines (1 records): Segmentation fault core dumped"]
    # A run without records is an error at its first file; a passing gate leaves a notice.
    empty = tmp_path / "empty.log"
    empty.write_text("")
    out = run_cli("check", str(empty), "--state", str(state), "--report", "github-annotations")
    assert (out.returncode, out.stdout) == (1, f"::error file={empty}::the run has no records (--allow-empty passes "
                                                "it)\n")
    out = run_cli("diff", str(log), "--after", str(log), *REGEX, "--fail-on-new", "--report", "github-annotations")
    assert (out.returncode, out.stdout) == (0, f"::notice file={log}::tessera: passed\n")


def test_crash_lines_after_a_multi_line_record_fail_as_part_of_it(tmp_path):
    # In a multi-line format a line without the header continues the record before it, as a traceback's lines do:
    # the crash lines join the last record, whose template the state then does not know.
    trace = ("2024-05-01T10:59:00Z ERROR request failed\nTraceback (most recent call last):\n"
             "  File \"app.py\", line 3, in run\nValueError: bad input\n")
    known, today, path = tmp_path / "known.log", tmp_path / "today.log", tmp_path / "s.json"
    known.write_text(day(300) + trace * 3)
    today.write_text(day(50) + trace + CRASH)
    assert run_cli("mine", str(known), *REGEX, "--multiline", "--save", str(path)).returncode == 0
    out = run_cli("check", str(today), "--state", str(path), "--json")
    assert out.returncode == 1, out.stderr
    result = json.loads(out.stdout)
    assert result["unparsed"] == 0 and result["reasons"] == ["1 new templates (--allow 0)"]
    (row,) = result["new"]
    assert row["level"] == "ERROR" and row["first_at"] == f"{today}:51"
    assert row["example"].endswith("ValueError: bad input\n" + CRASH.rstrip("\n"))
    # Without the crash lines the same record is known.
    today.write_text(day(50) + trace)
    assert run_cli("check", str(today), "--state", str(path)).returncode == 0


def test_muted_templates_pass_and_are_listed_as_muted(tmp_path, state):
    log = tmp_path / "today.log"
    log.write_text(day(50) + NEW_INFO + NEW_ERROR)
    ignore = tmp_path / "noise.txt"
    ignore.write_text("# known noise\n\ncache warmed in <*> ms\n/declined by (gateway|bank)/\n")
    out = run_cli("check", str(log), "--state", str(state), "--ignore", str(ignore), "--json")
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["passed"] is True and result["new"] == []
    assert sorted((r["text"], r["rule"]) for r in result["muted"]) == [
        ("cache warmed in <NUM> ms", f"{ignore}:3"), ("payment <NUM> declined by gateway", f"{ignore}:4")]
    # The same rules in the working folder's ignore file; a rule that mutes one of the two leaves the other failing.
    (tmp_path / ".tesseraignore").write_text("cache warmed in <*> ms\n")
    out = run_cli("check", str(log), "--state", str(state), cwd=tmp_path)
    assert out.returncode == 1
    assert "muted by .tesseraignore:1" in out.stdout
    assert "1 new templates (--allow 0)" in out.stdout
    out = run_cli("check", str(log), "--state", str(state), "--ignore", str(tmp_path / "missing.txt"))
    assert out.returncode == 2 and "cannot read the ignore file" in out.stderr


def test_todays_templates_are_accepted_into_the_baseline_with_one_command(tmp_path, state):
    log = tmp_path / "today.log"
    log.write_text(day(50) + NEW_INFO)
    assert run_cli("check", str(log), "--state", str(state)).returncode == 1
    out = run_cli("mine", str(log), "--load", str(state), "--save", str(state), *REGEX)
    assert out.returncode == 0, out.stderr
    assert run_cli("check", str(log), "--state", str(state)).returncode == 0


def test_settings_come_from_the_state_and_a_differing_one_is_refused(tmp_path):
    log = tmp_path / "a.log"
    log.write_text(day(200))
    path = tmp_path / "s.bin"
    out = run_cli("mine", str(log), *REGEX, "--depth", "5", "--sim-th", "0.5", "--max-templates", "300",
                  "--save", str(path), "--state-format", "binary")
    assert out.returncode == 0, out.stderr
    # Neither the format nor the miner options are repeated.
    out = run_cli("check", str(log), "--state", str(path))
    assert out.returncode == 0, out.stderr
    out = run_cli("check", str(log), "--state", str(path), "--depth", "5", "--max-templates", "300")
    assert out.returncode == 0, out.stderr
    out = run_cli("check", str(log), "--state", str(path), "--depth", "4", "--sim-th", "0.5", "--max-templates",
                  "200")
    assert out.returncode == 2
    assert ("the state was mined with other settings: depth 5 in the state, 4 given; max_templates 300 in the "
            "state, 200 given") in out.stderr
    out = run_cli("check", str(log), "--state", str(path), "--format", "json")
    assert out.returncode == 2
    assert "format regex '" in out.stderr and ", json given" in out.stderr


# (options of mine, options of check, what the refusal says; None: the check runs)
TEXT_SETTINGS = [
    ([], ["--delimiters", " "], "delimiters {default} (the default) in the state, ' ' given"),
    (["--delimiters", " "], [], "other delimiters than {default}, or mask rules of the same names with other "
                                "patterns"),
    (["--delimiters", " "], ["--delimiters", " "], None),
    ("num only", [], "masks 'num' in the state, 'uuid,ts,ip,hex,path,num' given"),
]


@pytest.mark.parametrize("mine, check, refusal", TEXT_SETTINGS, ids=["other delimiters given", "delimiters left out",
                                                                      "the same delimiters", "other masks"])
def test_delimiters_and_masks_that_differ_from_the_state_are_named(tmp_path, mine, check, refusal):
    import tessera
    from tessera import _core
    from tessera.defaults import DEFAULT_DELIMITERS

    log = tmp_path / "a.log"
    log.write_text(day(60))
    path = tmp_path / "s.json"
    if mine == "num only":
        masks = [m for m in _core.default_masks() if m["name"] == "num"]
        tessera.mine(log, format=tessera.Format.regex(PATTERN, message_group="message", time_group="time",
                                                      level_group="level"), masks=masks, save=path)
    else:
        assert run_cli("mine", str(log), *REGEX, *mine, "--save", str(path)).returncode == 0
    out = run_cli("check", str(log), "--state", str(path), *check)
    if refusal is None:
        assert out.returncode == 0, out.stderr
        return
    assert out.returncode == 2
    assert out.stderr.splitlines()[-1].startswith("tessera: the state was mined with other settings: " +
                                                  refusal.format(default=repr(DEFAULT_DELIMITERS))), out.stderr


def test_a_state_mined_at_its_limit_checks_its_own_log(tmp_path):
    log = tmp_path / "a.log"
    # Forty kinds of records beyond a limit of five templates: most of them go to the overflow pool.
    words = [a + b for a in "pqrs" for b in "klmnopqrst"]
    log.write_text(day(300) + "".join(f"2024-05-01T12:00:00Z INFO {w} happened to {w}\n" for w in words))
    path = tmp_path / "s.json"
    assert run_cli("mine", str(log), *REGEX, "--max-templates", "5", "--save", str(path)).returncode == 0
    out = run_cli("check", str(log), "--state", str(path))
    assert out.returncode == 0, out.stdout
    assert "limit      the state was mined at its template limit" in out.stdout
    assert "template limit was reached" not in out.stdout


@pytest.mark.parametrize("extra, status", [([], 0), (["--fail-on-new"], 1), (["--fail-on-new", "ERROR"], 1),
                                           (["--fail-on-new", "FATAL"], 0)])
def test_diff_fails_on_new_templates_when_asked(tmp_path, extra, status):
    before, after = tmp_path / "before.log", tmp_path / "after.log"
    before.write_text(day(60))
    after.write_text(day(60) + NEW_ERROR)
    junit = tmp_path / "junit.xml"
    out = run_cli("diff", str(before), "--after", str(after), *REGEX, *extra, "--report", "junit", "--output",
                  str(junit))
    assert out.returncode == status, out.stderr
    if extra:
        assert ('failures="1"' in junit.read_text()) == (status == 1)
    out = run_cli("diff", str(before), "--after", str(after), *REGEX, *extra, "--json")
    result = json.loads(out.stdout)
    assert [r["text"] for r in result["new"]] == ["payment <NUM> declined by gateway"]
    if extra:
        assert result["passed"] is (status == 0) and result["new"][0]["failing"] is (status == 1)


def readme_ci_steps():
    """The `run:` commands of the README's CI example, in order, folded (`>`) blocks joined by spaces."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    block = re.search(r"```yaml\n(.*?)```", text, re.S).group(1)
    steps, lines = [], block.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^(\s*)(?:- )?run: (.*)$", line)
        if not m:
            continue
        if m.group(2).strip() != ">":
            steps.append(m.group(2).strip())
            continue
        indent = line.index("run:")
        folded = []
        for more in lines[i + 1:]:
            if len(more) - len(more.lstrip()) <= indent or not more.strip():
                break
            folded.append(more.strip())
        steps.append(" ".join(folded))
    return text, steps


@pytest.mark.parametrize("today, status", [(day(80, 2), 0), (day(80, 2) + NEW_ERROR, 1), ("", 1)])
def test_the_readme_ci_example_runs_as_written(tmp_path, today, status):
    import gzip

    text, steps = readme_ci_steps()
    install, *commands = steps
    # The job installs what the README's own set-up builds: the fresh machine's set-up and install commands.
    assert install == "bash scripts/setup.sh && python3 -m pip install ."
    assert "bash scripts/setup.sh && python3 -m pip install . && python3 -m tessera mine" in text
    for folder, log in (("yesterday", day(300)), ("today", today)):
        (tmp_path / "logs" / folder).mkdir(parents=True)
        with gzip.open(tmp_path / "logs" / folder / "app.log.gz", "wt") as f:
            f.write(log)
    summary = tmp_path / "summary.md"
    env = dict(os.environ, GITHUB_STEP_SUMMARY=str(summary),
               PYTHONPATH=os.pathsep.join(p for p in [os.path.abspath(os.path.join(os.path.dirname(__file__), "..",
                                                                                   "python")),
                                                      os.environ.get("PYTHONPATH")] if p))
    codes = []
    for command in commands:
        out = subprocess.run(["bash", "-c", command], cwd=tmp_path, env=env, capture_output=True, text=True,
                             timeout=120)
        codes.append(out.returncode)
        if out.returncode:
            break
    assert codes == [0, status], (codes, out.stdout, out.stderr)
    xml = (tmp_path / "tessera-junit.xml").read_text()
    assert ('failures="0"' in xml) == (status == 0)
    assert ("**Passed" if status == 0 else "**Failed") in summary.read_text()
    # The annotations went to the job log, where GitHub reads them.
    assert ("::error " in out.stdout) == (status == 1)


# The fields of a template row, the same in every command's JSON, in this order.
ROW = ["id", "text", "count", "counts", "level", "levels", "first", "last", "first_at", "last_at", "example"]
# (command line after the paths, the lists of template rows, whether the command gives a verdict)
JSON_CASES = [
    (["mine", "{today}", *REGEX], ["templates"], False),
    (["match", "{today}", "--state", "{state}"], ["templates"], False),
    (["check", "{today}", "--state", "{state}"], ["new", "muted", "unparsed_templates", "templates"], True),
    (["diff", "{yesterday}", "--after", "{today}", *REGEX], ["new", "disappeared", "changed"], False),
    (["diff", "{yesterday}", "--after", "{today}", *REGEX, "--fail-on-new"], ["new", "muted", "disappeared",
                                                                              "changed"], True),
]


@pytest.mark.parametrize("command, lists, verdict", JSON_CASES, ids=["mine", "match", "check", "diff", "diff gate"])
def test_every_command_writes_one_json_shape(tmp_path, state, command, lists, verdict):
    today = tmp_path / "today.log"
    today.write_text(day(40, 1) + NEW_INFO + NEW_ERROR + CRASH)
    args = [a.format(today=today, state=state, yesterday=tmp_path / "yesterday.log") for a in command]
    (tmp_path / ".tesseraignore").write_text("cache warmed in <*> ms\n")  # read by a gate only
    out = run_cli(*args, "--json", cwd=tmp_path)
    assert out.returncode == (1 if verdict else 0), out.stderr
    doc = json.loads(out.stdout)
    head = ["command", *(["passed", "reasons"] if verdict else []), "format", "runs", "unparsed"]
    assert list(doc)[:len(head)] == head
    assert doc["command"] == args[0] and doc["format"]["kind"] == "regex"
    if verdict:
        assert doc["passed"] is False and doc["reasons"]
    assert doc["unparsed"] == sum(run["unparsed"] for run in doc["runs"]) == 2
    assert all(isinstance(run, dict) and run["records"] >= 0 for run in doc["runs"])
    rows = [(name, row) for name in lists for row in doc[name]]
    assert rows and all(list(row)[:len(ROW)] == ROW for _, row in rows)
    for name, row in rows:
        assert sum(row["counts"]) == row["count"] and row["level"] in (None, *row["levels"])
        # The place of the first record is a file and a line that holds that record's message.
        path, line = row["first_at"].rsplit(":", 1)
        with open(path) as f:
            assert f.read().splitlines()[int(line) - 1].endswith(row["example"]), (name, row)
    new = {row["text"]: row for row in doc.get("new", [])}
    if "payment <NUM> declined by gateway" in new:
        error = new["payment <NUM> declined by gateway"]
        assert (error["first_at"], error["level"], error["first"]) == (f"{today}:42", "ERROR", "2024-05-01T11:00:01Z")
        assert error.get("failing", True) is True
    if "muted" in doc:
        assert doc["muted"] and all(row["rule"] == ".tesseraignore:1" for row in doc["muted"])
    if args[0] == "check":
        assert [(row["text"], row["first_at"]) for row in doc["unparsed_templates"]] == [
            ("Kernel panic - not syncing: Fatal exception", f"{today}:44"),
            ("Segmentation fault core dumped", f"{today}:43")]


# (log text, verdict keywords, passed)
API_CASES = [
    (day(50), {}, True),
    (day(50) + NEW_INFO, {}, False),
    (day(50) + NEW_INFO, {"fail_on": "WARN"}, True),
    (day(50) + NEW_ERROR, {"fail_on": "WARN"}, False),
    (day(50) + NEW_ERROR, {"fail_on": "WARN", "allow": 1}, True),
    (day(50) + CRASH, {}, False),
    (day(50) + CRASH, {"allow_unparsed": 2}, True),
    ("", {}, False),
    ("", {"allow_empty": True}, True),
]


@pytest.mark.parametrize("text, keywords, passed", API_CASES)
def test_the_api_reports_follow_its_verdict(tmp_path, state, text, keywords, passed):
    import tessera

    log = tmp_path / "today.log"
    log.write_text(text)
    result = tessera.check(log, state=state)
    verdict = result.verdict(**keywords)
    assert verdict.passed is passed
    if not keywords:
        assert result.passed is passed
    junit = result.report("junit", verdict=verdict if keywords else None)
    assert (re.search(r'failures="(\d+)"', junit).group(1) == "0") is passed, junit
    summary = result.report("github-summary", verdict=verdict if keywords else None).split("\n")
    assert summary[2].startswith("**Passed: " if passed else "**Failed: ")


def test_the_api_reads_the_miner_settings_from_the_state(tmp_path):
    import tessera
    from tessera import _core

    log = tmp_path / "a.log"
    log.write_text(day(200))
    fmt = tessera.Format.regex(PATTERN, message_group="message", time_group="time", level_group="level")
    path = tmp_path / "s.json"
    tessera.mine(log, format=fmt, depth=5, sim_th=0.5, max_templates=300, save=path)
    assert tessera.check(log, state=path).passed
    assert tessera.match(log, state=path).unmatched_records == 0
    with pytest.raises(_core.CoreStateError, match="mined with other masks or parameters"):
        tessera.check(log, state=path, depth=4)
