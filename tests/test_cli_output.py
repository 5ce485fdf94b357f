"""The command line's output: `tessera diff`, CI reports (--report/--output) read by their real consumers, tables
and the progress bar in a real terminal, plain text without one."""

import fcntl
import json
import os
import pty
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import re
import xml.etree.ElementTree as ET

import pytest
from prometheus_client.parser import text_string_to_metric_families

import tessera
from conftest import REGEX, holds_open

REGEX_ARGS = ["--format", "regex", "--pattern", REGEX.fields["pattern"], "--multiline"]
GITHUB_SUMMARY_LIMIT = 1 << 20  # bytes a GitHub job summary may hold
ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def run_cli(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=300,
                          **kwargs)


def test_diff_lists_new_disappeared_and_changed_templates(days):
    before, after = days
    out = run_cli("diff", before, "--after", after, *REGEX_ARGS, "--min-count", "5")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == f"before     162 records from 1 file(s): {before}"
    assert lines[2] == "templates  1 new (1 WARN+), 1 disappeared, 1 changed, 1 unchanged" + lines[2][lines[2].rindex(" ("):]
    text = out.stdout
    assert "new templates (1 of 1)" in text and "payment <NUM> failed\\nTraceback" in text
    assert "disappeared templates (1 of 1)" in text and "cache warmed with <NUM> entries" in text
    changed = text.split("changed templates (1 of 1)\n", 1)[1].splitlines()
    assert changed[0].split() == ["before", "after", "ratio", "level", "template"]
    assert changed[1].split()[:4] == ["30", "120", "x2.63", "WARN"]
    assert "\x1b[" not in text  # not a terminal: no escape sequences


def test_diff_json_is_byte_stable_and_agrees_with_the_api(days):
    before, after = days
    args = ("diff", before, "--after", after, *REGEX_ARGS, "--json")
    first, second = run_cli(*args), run_cli(*args)
    assert first.returncode == 0, first.stderr
    assert first.stdout == second.stdout
    data = json.loads(first.stdout)
    api = tessera.diff(before, after, format=REGEX)
    assert [r["text"] for r in data["new"]] == [c.text for c in api.new]
    assert [(r["before"], r["after"]) for r in data["changed"]] == [(c.before_count, c.after_count)
                                                                   for c in api.changed]
    assert data["unchanged"] == api.unchanged and data["runs"][1]["records"] == 246


def test_mine_json_agrees_with_the_api(days):
    _, after = days
    out = run_cli("mine", after, *REGEX_ARGS, "--json")
    assert out.returncode == 0, out.stderr
    printed = json.loads(out.stdout)
    result = tessera.mine(after, format=REGEX, locations=True)
    assert [(r["id"], r["text"], r["count"], r["level"], r["example"]) for r in printed["templates"]] == [
        (t.id, t.text, t.count, t.level, t.example) for t in result.top()]
    assert [r["first_at"] for r in printed["templates"]] == [f"{after}:{t.first_at[1]}" for t in result.top()]
    assert printed["runs"][0]["records"] == result.run.records


def test_reports_are_accepted_by_their_consumers(days, tmp_path):
    before, after = days
    junit, summary, metrics = tmp_path / "junit.xml", tmp_path / "summary.md", tmp_path / "metrics.prom"
    out = run_cli("diff", before, "--after", after, *REGEX_ARGS, "--report", "junit", "--output", str(junit),
                  "--report", "github-summary", "--output", str(summary), "--report", "prometheus", "--output",
                  str(metrics), "--report", "chat-message")
    assert out.returncode == 0, out.stderr
    suite = ET.parse(junit).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("1", "1")
    props = {p.get("name"): p.get("value") for p in suite.find("properties")}
    assert (props["new_templates"], props["disappeared_templates"], props["changed_templates"]) == ("1", "1", "1")
    assert suite.find("testcase").get("classname") == "tessera.new.ERROR"
    assert summary.read_text().startswith("## tessera: ") and "**1 new WARN+ template.**" in summary.read_text()
    families = {f.name: f for f in text_string_to_metric_families(metrics.read_text())}
    assert {s.labels["change"]: s.value for s in families["tessera_diff_templates"].samples} == {
        "new": 1, "disappeared": 1, "changed": 1, "unchanged": 1}
    # The one report without --output is standard output, and the tables are left out.
    assert out.stdout.startswith("tessera: `") and "1 new WARN+ template of 1 new" in out.stdout

    out = run_cli("mine", after, *REGEX_ARGS, "--report", "prometheus", "--top", "3")
    assert out.returncode == 0, out.stderr
    families = {f.name: f for f in text_string_to_metric_families(out.stdout)}
    assert families["tessera_records"].samples[0].value == 246
    assert len(families["tessera_template_records"].samples) == 3


def test_reports_keep_to_their_size_limits(tmp_path):
    # Thousands of long, distinct templates: the job summary is shortened to fit, the chat message cut.
    def word(i):
        return "".join(chr(ord("a") + (i // 26 ** k) % 26) for k in range(4))

    log = tmp_path / "wide.log"
    log.write_text("".join(f"{word(i)} " + " ".join(f"{word(i)}{word(j)}" for j in range(60)) + "\n"
                           for i in range(4000)))
    summary = tmp_path / "summary.md"
    out = run_cli("mine", str(log), "--format", "plain", "--top", "100000", "--report", "github-summary",
                  "--output", str(summary), "--report", "chat-message")
    assert out.returncode == 0, out.stderr
    text = summary.read_text(encoding="utf-8")
    assert len(text.encode()) <= GITHUB_SUMMARY_LIMIT
    assert "_Lists are shortened to " in text and "### Most frequent templates (" in text
    assert len(out.stdout) <= 4000 and out.stdout.rstrip().split("\n")[-1].startswith("... and ")


BAD_COMMAND_LINES = [
    (["diff", "{before}"], "--after"),
    (["diff", "{before}", "--after", "{after}", "--matcher", "jaccard"], "--threshold"),
    (["diff", "{before}", "--after", "{after}", "--matcher", "rules"], "--rule"),
    (["diff", "{before}", "--after", "{after}", "--matcher", "fuzzy"], "--matcher"),
    (["diff", "{before}", "--after", "{after}", "--ratio", "0.5"], "--ratio"),
    (["diff", "{before}", "--after", "{after}", "--min-count", "-1"], "--min-count"),
    (["diff", "{before}", "--after", "{missing}", "--format", "plain"], "cannot read"),
    (["diff", "{before}", "--after", "{after}", "--output", "x.xml"], "--output"),
    (["diff", "{before}", "--after", "{after}", "--report", "junit", "--report", "prometheus"], "standard output"),
    (["diff", "{before}", "--after", "{after}", "--report", "junit", "--json"], "--json"),
    (["diff", "{before}", "--after", "{after}", "--report", "pdf"], "--report"),
    (["diff", "{before}", "--after", "{after}", "--report", "junit", "--output", "{missing}/j.xml"], "cannot write"),
    (["mine", "{after}", "--report", "junit"], "junit"),
]


def test_bad_command_lines_are_one_line_errors(days, tmp_path):
    before, after = days
    names = {"before": before, "after": after, "missing": str(tmp_path / "missing")}
    for args, mentioned in BAD_COMMAND_LINES:
        out = run_cli(*[a.format(**names) for a in args])
        assert out.returncode == 2, (args, out.stderr)
        assert out.stderr.startswith("tessera: ") and out.stderr.count("\n") == 1, (args, out.stderr)
        assert mentioned in out.stderr, (args, out.stderr)
        assert out.stdout == ""
    assert not os.path.exists(os.path.join(tmp_path, "missing"))


# ---------------------------------------------------------------------------------------------------------------
# In a terminal


def run_in_terminal(args, interrupt_when_open=None, columns=120, timeout=120):
    """Runs the command line with a pseudo-terminal as its standard input, output and error; returns the exit
    status and everything the terminal received."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
    env = {k: v for k, v in os.environ.items()
           if k not in ("NO_COLOR", "FORCE_COLOR", "TTY_COMPATIBLE", "TTY_INTERACTIVE", "COLUMNS", "LINES")}
    env["TERM"] = "xterm-256color"
    proc = subprocess.Popen([sys.executable, "-m", "tessera", *args], stdin=slave, stdout=slave, stderr=slave,
                            env=env, close_fds=True)
    os.close(slave)
    received = bytearray()
    started = time.monotonic()
    interrupted = False
    try:
        while True:
            if interrupt_when_open is not None and not interrupted and holds_open(proc.pid, interrupt_when_open):
                proc.send_signal(signal.SIGINT)
                interrupted = True
            assert time.monotonic() - started < timeout, "the command did not finish"
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other side was closed
                    break
                if not chunk:
                    break
                received += chunk
            elif proc.poll() is not None:
                break
    finally:
        os.close(master)
    return proc.wait(timeout=60), received.decode("utf-8", "replace")


@pytest.fixture(scope="module")
def big_log(tmp_path_factory):
    """A plain log large enough for a progress bar (tens of MB)."""
    path = tmp_path_factory.mktemp("big") / "big.log"
    shapes = ["worker {} processed batch {} in {} ms", "cache {} miss for key {} after {} ms",
              "user {} logged in from 10.1.2.{} port {}", "queue {} holds {} jobs, oldest {} s"]
    block = "".join(shapes[i % 4].format(i % 17, i, i % 97) + "\n" for i in range(10000)).encode()
    with open(path, "wb") as f:
        for _ in range(100):
            f.write(block)
    return str(path)


def test_a_terminal_gets_a_progress_bar_and_a_table(big_log):
    status, screen = run_in_terminal(["mine", big_log, "--format", "plain", "--top", "3"])
    assert status == 0, screen
    # The bar: rich's bar glyphs, the byte counter and the speed, on the terminal while mining.
    assert "━" in screen and "mining" in screen and "MB/s" in screen
    # The table: a rule under the header, numbers aligned, drawn with escape sequences for the terminal.
    table = ESCAPE.sub("", screen[screen.index("count"):])
    header, rule, *rows = [line for line in table.splitlines() if line.strip()]
    assert header.split() == ["count", "share", "level", "template"]
    assert set(rule.strip()) <= set("─━ ")
    assert [row.split()[:3] for row in rows[:3]] == [["250,000", "25.0%", "-"]] * 3
    assert "\x1b[?25h" in screen  # the cursor is shown again after the bar


def test_without_a_terminal_the_output_is_plain(big_log):
    out = run_cli("mine", big_log, "--format", "plain", "--top", "3")
    assert out.returncode == 0, out.stderr
    assert out.stderr == "" and "\x1b" not in out.stdout and "━" not in out.stdout
    table = out.stdout[out.stdout.index("count"):].splitlines()
    assert table[0].split() == ["count", "share", "level", "template"] and len(table) == 4


def test_ctrl_c_in_a_terminal_exits_130_and_restores_the_cursor(tmp_path):
    log = tmp_path / "huge.log"
    line = b"2024-05-01 worker 17 processed batch 4411 in 35 ms from 10.1.2.3\n"
    log.write_bytes(line * ((400 << 20) // len(line)))
    status, screen = run_in_terminal(["diff", str(log), "--after", str(log), "--format", "plain"],
                                     interrupt_when_open=log)
    assert status == 130, screen
    assert "Traceback" not in screen and screen.rstrip().endswith("tessera: interrupted")
    assert "\x1b[?25l" in screen and screen.rindex("\x1b[?25h") > screen.rindex("\x1b[?25l")


def test_check_writes_its_reports_and_fails_on_new_templates(days, tmp_path):
    before, after = days
    state, junit, summary = tmp_path / "s.json", tmp_path / "junit.xml", tmp_path / "summary.md"
    out = run_cli("mine", before, *REGEX_ARGS, "--save", str(state))
    assert out.returncode == 0, out.stderr
    out = run_cli("check", after, "--state", str(state), "--report", "junit", "--output", str(junit),
                  "--report", "github-summary", "--output", str(summary))
    assert out.returncode == 1, out.stderr  # one new template, none allowed
    assert "as the state was mined" in out.stderr
    assert "new        1 templates the state does not know" in out.stdout
    suite = ET.parse(junit).getroot().find("testsuite")
    assert (suite.get("tests"), suite.get("failures")) == ("1", "1")
    assert suite.find("testcase/failure").get("message") == "new ERROR template, 6 records"
    text = summary.read_text()
    assert "**Failed: 1 new template fails the check.**" in text and "### New templates (1 of 1)" in text
    out = run_cli("check", after, "--state", str(state), "--allow", "1", "--report", "prometheus")
    assert out.returncode == 0, out.stderr
    families = {f.name: f for f in text_string_to_metric_families(out.stdout)}
    # Allowed, the new template does not fail the check.
    assert families["tessera_diff_new_alerts"].samples[0].value == 0
