"""The command line: `python -m tessera mine`."""

import hashlib
import json
import os
import signal
import subprocess
import sys
import time

from conftest import wait_until_open


def run_cli(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True,
                          timeout=120, **kwargs)


def test_mines_the_bundled_sample():
    out = run_cli("mine", "--top", "5")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("records ")
    assert any(line.startswith("templates ") for line in lines)
    table = lines[lines.index(next(l for l in lines if l.strip().startswith("count"))) + 1:]
    # One row per template, each followed by the place of its first and last record.
    assert len(table) == 10 and all(line.lstrip().startswith("first at ") for line in table[1::2])
    # The sample has levels and multi-line tracebacks joined into their records.
    assert "Traceback" not in out.stdout.split("template", 1)[0]


def test_json_output_is_the_result(tmp_path):
    log = tmp_path / "a.log"
    log.write_text("user ann logged in\nuser bob logged in\ndisk full\n")
    out = run_cli("mine", str(log), "--json", "--delimiters", " ")
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["runs"][0]["records"] == 3
    assert sorted(row["text"] for row in result["templates"]) == ["disk full", "user <*> logged in"]


def test_errors_are_one_line_messages(tmp_path):
    out = run_cli("mine", str(tmp_path / "missing.log"))
    assert out.returncode == 2
    assert out.stderr.startswith("tessera: cannot read ")
    assert "Traceback" not in out.stderr


def test_ctrl_c_exits_130_without_traceback(tmp_path):
    log = tmp_path / "big.log"
    line = b"2024-05-01 worker 17 processed batch 4411 in 35 ms from 10.1.2.3\n"
    log.write_bytes(line * ((400 << 20) // len(line)))
    proc = subprocess.Popen([sys.executable, "-m", "tessera", "mine", str(log)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    # The signal goes once the log is open, that is inside the command: a fixed sleep could fire
    # while a loaded machine is still starting the interpreter.
    wait_until_open(proc.pid, log)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert "Traceback" not in err


BAD_COMMAND_LINES = [
    (["--threads", "-1"], "--threads"),
    (["--depth", "-1"], "--depth"),
    (["--max-templates", "18446744073709551616"], "--max-templates"),
    (["--sim-th", "nan"], "--sim-th"),
    (["--top", "many"], "--top"),
    (["--values", "-2"], "--values"),
    (["--before", "a.log"], "--before needs --values"),
    # Options the chosen format would ignore.
    (["--format", "json", "--multiline"], "--multiline"),
    (["--record-start", "^\\d"], "--record-start needs --multiline"),
    (["--multiline"], "--record-start"),
    (["--format", "plain", "--pattern", "(?P<message>.*)"], "--pattern"),
    (["--message-key", "msg"], "--message-key"),
    (["--format", "regex", "--pattern", "(?P<message>.*)", "--join-unterminated"], "--join-unterminated"),
]


def test_bad_command_lines_are_one_line_errors(tmp_path):
    log = tmp_path / "a.log"
    log.write_text("user ann logged in\n")
    for args, mentioned in BAD_COMMAND_LINES:
        out = run_cli("mine", str(log), *args)
        assert out.returncode == 2, (args, out.stderr)
        assert out.stderr.startswith("tessera: ") and out.stderr.count("\n") == 1, (args, out.stderr)
        assert mentioned in out.stderr, (args, out.stderr)
        assert out.stdout == ""


def test_a_file_name_that_is_not_utf8_is_mined(tmp_path):
    name = os.path.join(os.fsencode(tmp_path), b"caf\xe9.log")
    with open(name, "wb") as f:
        f.write(b"user ann logged in\nuser bob logged in\n")
    out = subprocess.run([sys.executable, "-m", "tessera", "mine", name, "--json"], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert [row["text"] for row in json.loads(out.stdout)["templates"]] == ["user <*> logged in"]


def test_a_full_disk_on_standard_output_is_a_one_line_error():
    with open("/dev/full", "w") as full:
        out = subprocess.run([sys.executable, "-m", "tessera", "mine"], stdout=full, stderr=subprocess.PIPE,
                             text=True, timeout=120)
    assert out.returncode == 2
    assert out.stderr == "tessera: cannot write the output: No space left on device\n"


def test_terminal_control_characters_are_escaped_in_the_table(tmp_path):
    log = tmp_path / "a.log"
    log.write_bytes(b"\x1b[2J\x1b]title;owned\x07 alert\x08\x08 from \xc2\x9bm nowhere \xe2\x80\xaefdp.exe\n")
    out = run_cli("mine", str(log), "--delimiters", " ")
    assert out.returncode == 0, out.stderr
    table = out.stdout.split("template", 1)[1]
    assert not any(c in table for c in "\x1b\x07\x08\x9b\u202e")
    assert "\\x1b[2J\\x1b]title;owned\\x07 alert\\x08\\x08 from \\x9bm nowhere \\u202efdp.exe" in table
    # Cut before it is escaped: a long line of controls shows its first escapes only, also where one is cut.
    from tessera.console import shorten
    assert shorten("\x00" * (1 << 22)) == "\\x00" * 24 + "\\x0…"
    assert shorten("\u2066" + "a" * 98) == "\\u2066" + "a" * 93 + "…"
    # It costs no more than its shown part: escaping the whole line first would build a text four times its size.
    import tracemalloc

    line = "\x00" * (1 << 22)
    tracemalloc.start()
    try:
        shorten(line)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 1 << 16, peak


def test_every_option_has_a_help_text():
    from tessera.__main__ import build_parser

    sub = next(a for a in build_parser()._actions if a.dest == "command")
    for parser in sub.choices.values():
        for action in parser._actions:
            assert action.help, action.option_strings or action.dest


def test_standard_input_reports_the_bytes_read():
    data = "".join(f"request {i} served in {i % 97} ms\n" for i in range(100_000))
    out = run_cli("mine", "-", input=data)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0].endswith(f" {len(data) / 1e6:,.1f} MB")
    assert " 0.0 MB/s" not in out.stdout


def test_compressed_input_reports_both_sizes(tmp_path):
    import gzip

    data = "".join(f"request {i} served in {i % 97} ms\n" for i in range(100_000)).encode()
    path = tmp_path / "x.log.gz"
    path.write_bytes(gzip.compress(data))
    on_disk = os.path.getsize(path)
    out = run_cli("mine", str(path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0].endswith(f" {on_disk / 1e6:,.1f} MB ({len(data) / 1e6:,.1f} MB decompressed)")
    run = json.loads(run_cli("mine", str(path), "--json").stdout)["runs"][0]
    assert (run["bytes"], run["decompressed_bytes"]) == (on_disk, len(data))


def test_a_fifo_is_mined_whole_with_the_format_recognised_by_default(tmp_path):
    # Sampling a stream for its format would take lines that the mining then never sees.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    proc = subprocess.Popen([sys.executable, "-m", "tessera", "mine", str(fifo), "--json"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    with open(fifo, "wb") as f:
        f.write(b"user ann logged in\nuser bob logged in\ndisk full\n")
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert json.loads(out)["runs"][0]["records"] == 3


def test_threads_and_strategy_options(tmp_path):
    log = tmp_path / "a.log"
    log.write_text("".join(f"user u{i % 7} logged in from host h{i % 3}\ndisk d{i % 5} full\n" for i in range(400)))
    outputs = {}
    for args in (["--strategy", "sequential"], ["--strategy", "chunked", "--threads", "3"],
                 ["--strategy", "adaptive"]):
        out = run_cli("mine", str(log), "--json", *args)
        assert out.returncode == 0, out.stderr
        result = json.loads(out.stdout)
        outputs[args[1]] = result
    assert outputs["chunked"]["metrics"]["strategy"] == "chunked"
    assert outputs["chunked"]["metrics"]["threads"] == 1  # one item: one worker, whatever --threads says
    assert outputs["adaptive"]["metrics"]["strategy"] == "sequential"  # one item: nothing to share out
    texts = {name: sorted(row["text"] for row in r["templates"]) for name, r in outputs.items()}
    assert texts["chunked"] == texts["sequential"] == texts["adaptive"]


def test_save_and_load_a_state(tmp_path):
    first, rest = tmp_path / "a.log", tmp_path / "b.log"
    first.write_text("user ann logged in\ndisk full\n")
    rest.write_text("user bob logged in\n")
    state = str(tmp_path / "s.bin.gz")
    out = run_cli("mine", str(first), "--delimiters", " ", "--save", state, "--state-format", "binary")
    assert out.returncode == 0, out.stderr
    with open(state, "rb") as f:
        assert f.read(2) == b"\x1f\x8b"
    out = run_cli("mine", str(rest), "--delimiters", " ", "--load", state, "--json")
    assert out.returncode == 0, out.stderr
    # Only what this run saw is reported; the state made "ann" and "bob" one template.
    assert [row["text"] for row in json.loads(out.stdout)["templates"]] == ["user <*> logged in"]
    # Other mining parameters: the fingerprint differs, and the message says so.
    out = run_cli("mine", str(rest), "--delimiters", " ", "--load", state, "--sim-th", "0.9")
    assert out.returncode == 2
    assert out.stderr.splitlines()[-1].startswith("tessera: the state was mined with other masks or parameters")


def saved_state(tmp_path, name="s.json", *extra):
    """A state mined from three records of two kinds (users logging in, a full disk), split at spaces only."""
    known = tmp_path / "known.log"
    known.write_text("user ann logged in\nuser bob logged in\ndisk sda full\n")
    state = tmp_path / name
    out = run_cli("mine", str(known), "--delimiters", " ", "--save", str(state), *extra)
    assert out.returncode == 0, out.stderr
    return known, state


def test_match_counts_the_state_templates_and_the_unmatched_records(tmp_path):
    known, state = saved_state(tmp_path)
    new = tmp_path / "new.log"
    new.write_text("user eve logged in\nuser ann logged in\nkernel panic in module alpha\nkernel panic in module beta\n"
                   "disk\n")
    out = run_cli("match", "--state", str(state), "--delimiters", " ", "--json", str(new))
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert result["unmatched"] == [{"run": str(new), "tokens": 1, "records": 1},
                                   {"run": str(new), "tokens": 5, "records": 2}]
    counts = {row["text"]: row["count"] for row in result["templates"]}
    # The state's template that no record hit ("disk sda full") is left out; the records that fit nothing are
    # counted under the all-wildcard template of their token count.
    assert counts == {"user <*> logged in": 2, "<*> <*> <*> <*> <*>": 2, "<*>": 1}
    assert result["runs"][0]["records"] == 5

    out = run_cli("match", "--state", str(state), "--delimiters", " ", str(new))
    assert out.returncode == 0, out.stderr
    assert "unmatched  3 records fit no template of the state" in out.stdout
    assert "templates  1 of the state hit" in out.stdout
    assert out.stdout.rstrip().endswith("         1  1\n         5  2")

    # The state's own input: every record fits, with the counts it was mined with.
    out = run_cli("match", "--state", str(state), "--delimiters", " ", "--json", str(known))
    result = json.loads(out.stdout)
    assert result["unmatched"] == []
    assert sorted(row["count"] for row in result["templates"]) == [1, 2]


def test_check_exit_status_follows_the_new_templates_and_allow(tmp_path):
    known, state = saved_state(tmp_path)
    new = tmp_path / "new.log"
    new.write_text("user eve logged in\nkernel panic in module alpha\nkernel panic in module beta\n"
                   "fan speed low\n")
    # Two kinds the state does not know: exit 1 unless --allow tolerates both.
    for extra, code in [((), 1), (("--allow", "0"), 1), (("--allow", "1"), 1), (("--allow", "2"), 0),
                        (("--allow", "18446744073709551615"), 0)]:
        out = run_cli("check", "--state", str(state), "--delimiters", " ", *extra, str(new))
        assert out.returncode == code, (extra, out.stderr)
        assert "new        2 templates the state does not know" in out.stdout
    lines = out.stdout.splitlines()
    at = lines.index(next(line for line in lines if "kernel panic in module <*>" in line))
    assert lines[at].split() == ["2", "-", "kernel", "panic", "in", "module", "<*>"]
    assert lines[at + 1].strip() == "first: kernel panic in module alpha"
    assert any(line.split()[:1] == ["1"] and line.endswith("fan speed low") for line in lines)

    out = run_cli("check", "--state", str(state), "--delimiters", " ", str(known))
    assert out.returncode == 0, out.stderr
    assert "new        0 templates" in out.stdout

    out = run_cli("check", "--state", str(state), "--delimiters", " ", "--json", str(new))
    assert out.returncode == 1
    result = json.loads(out.stdout)
    assert sorted(row["text"] for row in result["new"]) == ["fan speed low", "kernel panic in module <*>"]
    assert result["state"]["templates"] == 2 and result["passed"] is False


def test_check_and_match_read_compressed_input_and_states(tmp_path):
    import gzip

    _, state = saved_state(tmp_path, "s.bin.gz", "--state-format", "binary")
    new = tmp_path / "new.log.gz"
    with gzip.open(new, "wt") as f:
        f.write("user eve logged in\nkernel panic in module alpha\n" * 50)
    out = run_cli("check", "--state", str(state), "--delimiters", " ", "--json", str(new))
    assert out.returncode == 1, out.stderr
    result = json.loads(out.stdout)
    assert result["runs"][0]["records"] == 100
    assert [(row["text"], row["count"]) for row in result["new"]] == [("kernel panic in module alpha", 50)]
    # The output depends on the input alone, apart from the wall times.
    again = json.loads(run_cli("check", "--state", str(state), "--delimiters", " ", "--json", str(new)).stdout)
    assert {**again, "metrics": None} == {**result, "metrics": None}
    out = run_cli("match", "--state", str(state), "--delimiters", " ", "--exact", "--json", str(new))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout)["unmatched"] == [{"run": str(new), "tokens": 5, "records": 50}]


def test_the_state_format_is_used_when_none_is_given(tmp_path):
    # Mined as the bundled sample is (a regex with time, level and thread): checking the same lines without format
    # options reads them the same way, whatever a look at the new file alone would guess.
    sample = tmp_path / "app.log"
    with open(os.path.join(os.path.dirname(__file__), "..", "python", "tessera", "samples", "app.log")) as f:
        sample.write_text(f.read())
    state = tmp_path / "s.json"
    out = run_cli("mine", "--save", str(state))
    assert out.returncode == 0, out.stderr
    out = run_cli("check", "--state", str(state), "--json", str(sample))
    assert out.returncode == 0, out.stderr
    assert "as the state was mined" in out.stderr
    result = json.loads(out.stdout)
    assert result["passed"] is True and result["new"] == [] and result["unparsed_templates"] == []
    assert result["unparsed"] == 0


def test_match_and_check_errors_are_one_line_messages(tmp_path):
    known, state = saved_state(tmp_path)
    cases = [
        (["check", "--state", str(tmp_path / "missing.json"), str(known)], "tessera: "),
        (["match", "--state", str(state), "--sim-th", "0.9", str(known)],
         "tessera: the state was mined with other settings: sim_th 0.4 in the state, 0.9 given"),
        (["check", "--state", str(state), "--max-children", "7", str(known)],
         "max_children 100 in the state, 7 given"),
        (["check", "--state", str(state), "--delimiters", " ", "--on-full", "evict", str(known)],
         "tessera: checking needs a state mined with on_full='pool'"),
        (["check", str(known)], "tessera: the following arguments are required: --state"),
        (["match", "--state", str(state)], "tessera: the following arguments are required: PATH"),
        (["check", "--state", str(state), "--allow", "-1", str(known)], "--allow"),
        (["match", "--state", str(state), "--delimiters", " ", str(tmp_path / "missing.log")],
         "tessera: cannot read "),
        (["check", "--state", str(known), str(known)], "tessera: "),
    ]
    # A damaged state header is a state error, never a verdict: the file is verified before its header is read.
    header_line, rest = state.read_bytes().split(b"\n", 1)
    crafted = {
        "deep.json": (b'{"x":' + b"[" * 60000 + b"]" * 60000 + b"}\n" + rest, "the header line is longer"),
        "surrogate.json": (header_line.replace(b"{", b'{"z":"\\ud800",', 1) + b"\n" + rest, "a lone surrogate"),
        "duplicate.json": (header_line.replace(b"{", b'{"format":1,', 1) + b"\n" + rest, "does not match its checksum"),
    }
    for name, (content, message) in crafted.items():
        (tmp_path / name).write_bytes(content)
        for command in ("check", "match"):
            cases.append(([command, "--state", str(tmp_path / name), str(known)], message))
    for args, start in cases:
        out = run_cli(*args)
        assert out.returncode == 2, (args, out.stderr)
        last = out.stderr.splitlines()[-1]
        assert last.startswith("tessera: ") and start in last, (args, out.stderr)
        assert "Traceback" not in out.stderr and out.stdout == "", (args, out.stderr)

    # A state signed as valid whose header holds a format this package cannot use (another writer's, or crafted):
    # the records are read in the format recognised from the log, as for a header that names none.
    header = json.loads(header_line)
    body = rest.split(b"\n", 1)[0]
    for fmt in ('{"kind": "plain"}', '{"kind": "plain", "multiline": false, "record_start": "\\ud800"}',
                '{"kind": "regex", "pattern": 7, "multiline": false}', '{"kind": []}', "[" * 3000):
        signed = json.dumps({**header, "format": fmt}).encode() + b"\n" + body + b"\n"
        (tmp_path / "signed.json").write_bytes(
            signed + b'{"sha256":"' + hashlib.sha256(signed).hexdigest().encode() + b'"}\n')
        for command in ("check", "match"):
            out = run_cli(command, "--state", str(tmp_path / "signed.json"), "--delimiters", " ", str(known))
            assert out.returncode == 0 and "Traceback" not in out.stderr, (fmt, out.stderr)


def test_values_under_the_top_templates(tmp_path):
    before = tmp_path / "before.log"
    before.write_text("".join(f"request took {n} ms for user {u}\n" for n, u in
                              [(5, "ann"), (7, "bob"), (9, "bob")]) + "disk full\n")
    after = tmp_path / "after.log"
    after.write_text("".join(f"request took {n} ms for user {u}\n" for n, u in
                             [(10, "bob"), (20, "cid"), (30, "cid"), (1000, "cid")]) + "disk full\n")
    out = run_cli("mine", str(after), "--delimiters", " ", "--values", "1")
    assert out.returncode == 0, out.stderr
    table = out.stdout.split("template\n", 1)[1].splitlines()
    assert table[0].endswith("request took <NUM> ms for user <*>")
    # Under the row, the place of its first and last record, then its values.
    assert table[1].strip().startswith("first at ") and "after.log:1, last at " in table[1]
    assert table[1].endswith("after.log:4")
    # The median and p99 come from 5 % buckets: near 20 and 30.
    line = table[2].split()
    assert line[:12] == ["#2", "num:", "10", "(1),", "1000", "(1),", "20", "(1),", "30", "(1);", "min", "10"]
    assert line[12] == "median" and abs(float(line[13]) - 20) <= 0.5
    assert line[14] == "p99" and abs(float(line[15]) - 30) <= 0.75
    assert line[16:] == ["max", "1,000"]
    assert table[3].split() == ["#6", "*:", "cid", "(3),", "bob", "(1)"]
    assert table[4].endswith("disk full") and table[5].endswith("after.log:5")  # not valued

    out = run_cli("mine", str(after), "--delimiters", " ", "--values", "1", "--before", str(before))
    assert out.returncode == 0, out.stderr
    table = out.stdout.split("template\n", 1)[1].splitlines()
    assert out.stdout.startswith("records    5 in 5 lines")  # the summary is of the later run
    assert table[3].strip() == "#6 *: new cid (3); gone ann (1) (2 distinct before, 2 now)"


def run_bytes(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, timeout=120, **kwargs)


def test_state_and_output_paths_of_every_kind(tmp_path):
    """Names that are not UTF-8, pipes, a FIFO nobody writes to, a directory, a symbolic link and a closed standard
    output, as the state or output of the commands: each works or is a one-line error, nothing blocks or is lost."""
    known, state = saved_state(tmp_path)
    base = os.fsencode(tmp_path)
    odd_state, odd_log = base + b"/st\xff.json", base + b"/log\xff.log"
    with open(odd_log, "wb") as f:
        f.write(known.read_bytes())
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    read_end, write_end = os.pipe()
    os.write(write_end, state.read_bytes())
    os.close(write_end)
    cases = [
        (["mine", odd_log, "--delimiters", " ", "--save", odd_state], 0, b""),
        (["check", "--state", odd_state, "--delimiters", " ", odd_log], 0, b""),
        *[(["check", "--state", odd_state, "--delimiters", " ", odd_log, "--report", kind], 0, b"log\xef\xbf\xbd.log")
          for kind in ("github-summary", "junit")],
        *[(["mine", odd_log, "--report", kind], 0, b"") for kind in ("chat-message", "prometheus")],
        (["check", "--state", f"/dev/fd/{read_end}", "--delimiters", " ", str(known)], 0, b""),
        (["check", "--state", str(fifo), "--delimiters", " ", str(known)], 2, b"a pipe or device that gave no data"),
    ]
    try:
        for args, code, shown in cases:
            out = run_bytes(*args, pass_fds=(read_end,))
            assert out.returncode == code, (args, out.stderr)
            assert b"Traceback" not in out.stderr and shown in out.stdout + out.stderr, (args, out.stderr)
    finally:
        os.close(read_end)

    # A directory as --save is refused before the input is read: standard input is never closed here.
    folder = tmp_path / "folder"
    folder.mkdir()
    reader = subprocess.Popen([sys.executable, "-m", "tessera", "mine", "-", "--save", str(folder)],
                              stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert reader.wait(timeout=60) == 2
        assert reader.stderr.read().endswith(f"tessera: cannot write '{folder}': Is a directory (os error 21)\n")
    finally:
        reader.kill()
        reader.stdin.close()
        reader.stderr.close()

    # Through a symbolic link: the link stays, its target gets the state and keeps its permissions.
    real, link = tmp_path / "real.json", tmp_path / "link.json"
    real.write_bytes(b"")
    real.chmod(0o640)
    link.symlink_to(real.name)
    out = run_cli("mine", str(known), "--delimiters", " ", "--save", str(link))
    assert out.returncode == 0, out.stderr
    assert link.is_symlink() and real.read_bytes() == state.read_bytes()
    assert real.stat().st_mode & 0o777 == 0o640

    # Standard output closed: the tables go nowhere and the exit status is still the verdict.
    for args, code in [(["check", "--state", str(state), str(known)], 0), (["match", "--state", str(state), str(known)], 0),
                       (["mine", str(known), "--json"], 0)]:
        out = subprocess.run([sys.executable, "-m", "tessera", *args, "--delimiters", " "], stderr=subprocess.PIPE,
                             text=True, timeout=120, preexec_fn=lambda: os.close(1))
        assert out.returncode == code and "Traceback" not in out.stderr, (args, out.stderr)
