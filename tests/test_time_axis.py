"""The time axis as users reach it: `since`/`until` on every command and API call, each template's timeline and
the places of its first and last record on the API and in the tables, and when a change started."""

import json
import os
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest

import tessera
from tessera.times import parse_time, window_of

NOW = 1_714_564_800_000_000  # 2024-05-01T12:00:00Z in microseconds
MIN = 60_000_000
HOUR = 60 * MIN


def stamp(micros):
    return datetime.fromtimestamp(micros / 1e6, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


@pytest.mark.parametrize("text, want", [
    ("2024-05-01T12:00:00Z", NOW),
    ("2024-05-01T12:00:00", NOW),  # no offset: UTC, as the engine reads log times
    ("2024-05-01 14:00:00+02:00", NOW),
    ("2024-05-01", NOW - 12 * HOUR),
    ("2024-05-01T12:00:00.25z", NOW + 250_000),
    ("30m", NOW - 30 * MIN),
    ("2h", NOW - 2 * HOUR),
    ("1d", NOW - 24 * HOUR),
    ("1h30m", NOW - 90 * MIN),
    ("1.5h", NOW - 90 * MIN),
    ("1w", NOW - 7 * 24 * HOUR),
    ("250ms", NOW - 250_000),
    (" 45s ", NOW - 45_000_000),
])
def test_times_and_durations_before_now(text, want):
    assert parse_time(text, NOW) == want


@pytest.mark.parametrize("text", ["", "yesterday", "2h ago", "-2h", "2 h", "h", "2024-13-01", "99999999999999d"])
def test_what_is_not_a_time_is_refused_with_what_is_accepted(text):
    with pytest.raises(ValueError, match="not a time or a duration|out of range"):
        parse_time(text, NOW)


def test_a_window_is_half_open_and_never_empty():
    assert window_of(None, None) is None
    assert window_of("2h", "1h", NOW) == (NOW - 2 * HOUR, NOW - HOUR)
    assert window_of(datetime(2024, 5, 1, 12), NOW + 1) == (NOW, NOW + 1)
    with pytest.raises(ValueError, match="must be before"):
        window_of("1h", "2h", NOW)
    with pytest.raises(TypeError, match="since must be"):
        window_of(1.5, None)


@pytest.fixture
def recent(tmp_path):
    """A log of records stamped 3 h, 90 min, 30 min and 10 min before now, and one without a time."""
    now = datetime.now(timezone.utc)
    lines = [f"{(now - timedelta(minutes=m)).strftime('%Y-%m-%dT%H:%M:%SZ')} INFO job {m} finished"
             for m in (180, 90, 30, 10)]
    lines.insert(2, "INFO job without time finished")
    path = tmp_path / "recent.log"
    path.write_text("\n".join(lines) + "\n")
    state = tmp_path / "recent.json"
    tessera.mine(str(path), save=str(state))
    return str(path), str(state)


FMT = {"kind": "regex", "pattern": r"^(?:(?P<time>\S+Z) )?(?P<level>[A-Z]+) (?P<message>.*)$",
       "message_group": "message", "time_group": "time", "level_group": "level", "ts_format": None,
       "multiline": False}


@pytest.mark.parametrize("since, until, records", [
    (None, None, 5), ("2h", None, 3), ("1h", "20m", 1), ("4h", "1h", 2), (None, "1h", 2)])
def test_every_call_reads_the_records_of_its_window(recent, since, until, records):
    path, state = recent
    keys = {"format": FMT, "since": since, "until": until}
    mined = tessera.mine(path, **keys)
    assert mined.run.records == records
    # Under a window, the record without a time is left out and said so.
    assert mined.run.untimed == (0 if since is None and until is None else 1)
    assert any("no time" in w for w in mined.warnings()) == (mined.run.untimed > 0)
    assert tessera.match(path, state=state, **keys).run.records == records
    assert tessera.check(path, state=state, **keys).run.records == records
    diffed = tessera.diff(path, path, **keys)
    assert (diffed.before.records, diffed.after.records) == (records, records)
    pytest.importorskip("pyarrow")
    assert tessera.assign(path, state=state, **keys).to_table().num_rows == records


def test_windows_and_since_until_are_not_given_together(recent):
    path, _ = recent
    with pytest.raises(ValueError, match="not both"):
        tessera.mine(path, windows=[(None, None)], since="1h")


def cli(*args, encoding="utf-8"):
    out = subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True,
                         encoding=encoding, env={**os.environ, "PYTHONIOENCODING": encoding})
    return out


def test_every_command_takes_since_and_until(recent):
    path, state = recent
    window = ["--since", "2h", "--until", "20m"]
    assert json.loads(cli("mine", path, *window, "--json").stdout)["runs"][0]["records"] == 2
    assert json.loads(cli("match", path, "--state", state, *window, "--json").stdout)["runs"][0]["records"] == 2
    checked = json.loads(cli("check", path, "--state", state, *window, "--json").stdout)
    assert checked["runs"][0]["records"] == 2
    diffed = json.loads(cli("diff", path, "--after", path, *window, "--json").stdout)
    assert [run["records"] for run in diffed["runs"]] == [2, 2]
    pytest.importorskip("pyarrow")
    table = tessera.assign(path, state=state).to_table()
    shown = cli("show", "--state", state, *window, table["template"][0].as_py(), path).stdout.splitlines()
    assert [line.split(":")[1] for line in shown] == ["2", "4"]
    for bad, message in ((["--since", "1h", "--until", "2h"], "must be before --until"),
                         (["--since", "yesterday"], "not a time or a duration"),
                         (["--bucket", "90ms"], "whole seconds")):
        out = cli("mine", path, *bad)
        assert out.returncode == 2 and message in out.stderr and out.stderr.count("\n") == 1, out.stderr


def spiky(tmp_path):
    """Two runs of ten minutes: `tick` steady in both; `retry` steady before, then eight times as frequent from
    minute 6 of the later run; `refused` new in the later run from minute 3 (its first at line 45)."""
    t0 = NOW

    def write(name, later):
        lines = []
        for minute in range(10):
            for s in range(10):
                lines.append(f"{stamp(t0 + minute * MIN + s * 6_000_000)} INFO tick {minute} {s}")
            retries = 8 if later and minute >= 6 else 1
            lines += [f"{stamp(t0 + minute * MIN + 1_000_000)} WARN retry of job {r}" for r in range(retries)]
            if later and minute >= 3:
                lines.append(f"{stamp(t0 + minute * MIN + 2_000_000)} ERROR refused connection from 10.0.0.{minute}")
        path = tmp_path / name
        path.write_text("\n".join(lines) + "\n")
        return str(path)

    return write("before.log", False), write("after.log", True)


def test_templates_carry_their_timeline_and_places(tmp_path):
    before, after = spiky(tmp_path)
    result = tessera.mine([[before], [after]], format=FMT, timeline=60, locations=True)
    retry = next(t for t in result.templates if "retry" in t.text)
    assert sum(n for _, n in retry.timeline) == retry.count == 10 + 6 + 4 * 8
    assert retry.in_run(0).timeline == tuple((NOW + m * MIN, 1) for m in range(10))
    assert dict(retry.timeline)[NOW + 7 * MIN] == 9
    # The first place is in the earlier run's file, the last in the later one's.
    assert (retry.first_at[:2], retry.last_at[0]) == ((before, 11), after)
    assert retry.in_run(1).first_at[:2] == (after, 11)
    plain = tessera.mine(before, format=FMT)
    assert plain.templates[0].timeline is None and plain.templates[0].first_at is None


def test_diff_and_check_say_when_a_change_started(tmp_path):
    before, after = spiky(tmp_path)
    diffed = tessera.diff(before, after, format=FMT, timeline=60)
    (changed,) = [c for c in diffed.changed if "retry" in c.text]
    (new,) = diffed.new
    assert (changed.started, new.started) == (NOW + 6 * MIN, NOW + 3 * MIN)
    assert tessera.diff(before, after, format=FMT).new[0].started is None
    state = tmp_path / "before.json"
    tessera.mine(before, format=FMT, save=str(state))
    comparison = tessera.check(after, state=str(state), format=FMT, timeline=60).comparison()
    assert [c.started for c in comparison.changed if "retry" in c.text] == [NOW + 6 * MIN]
    assert [c.started for c in comparison.new] == [NOW + 3 * MIN]


REGEX_ARGS = ["--format", "regex", "--pattern", FMT["pattern"], "--message-group", "message", "--time-group", "time",
              "--level-group", "level"]


def test_tables_show_started_sparklines_and_places(tmp_path):
    before, after = spiky(tmp_path)
    out = cli("diff", before, "--after", after, *REGEX_ARGS).stdout
    new_row = next(line for line in out.splitlines() if "refused" in line)
    # The later run's timeline of the new template, on the axis of the rows shown: blank for the first three of ten
    # minutes, then level.
    spark = new_row.split("2024-05-01 12:03:00")[1].split("refused")[0]
    assert spark.strip() == "███████" and spark.index("█") > 3, out
    # Places keep the end of a long name: the file's name and the line.
    assert "after.log:45, last at …" in out and "after.log:145" in out
    retry_row = next(line for line in out.splitlines() if "retry" in line)
    assert "2024-05-01 12:06:00" in retry_row
    ascii_out = cli("diff", before, "--after", after, *REGEX_ARGS, encoding="ascii").stdout
    assert "#######" in next(line for line in ascii_out.splitlines() if "refused" in line)
    assert "█" not in ascii_out
    mined = cli("mine", after, *REGEX_ARGS).stdout
    assert "timeline" in mined and "after.log:1, last at " in mined


def test_reports_name_the_first_and_last_record_of_a_template(tmp_path):
    before, after = spiky(tmp_path)
    state = tmp_path / "before.json"
    tessera.mine(before, format=FMT, save=str(state))
    placed = tessera.check(after, state=str(state), format=FMT, locations=True)
    first, last = f"{after}:45", f"{after}:{sum(1 for _ in open(after))}"
    summary = placed.report("github-summary")
    assert f"`refused connection from <IP>` (first at `{first}`, last at `{last}`)" in summary
    assert f"`refused connection from <IP>` at `{first}`" in placed.report("chat-message")
    junit = placed.report("junit")
    assert f'message="new ERROR template, 7 records, first at {first}"' in junit
    assert f"first record: {first}\nlast record: {last}</failure>" in junit
    mined = tessera.mine(after, format=FMT, locations=True).report("github-summary")
    assert f"(first at `{after}:1`, last at `{after}:" in mined
    # Without places, the reports say nothing of them.
    unplaced = tessera.check(after, state=str(state), format=FMT)
    for kind in ("github-summary", "chat-message", "junit"):
        text = unplaced.report(kind)
        assert "first at" not in text and "first record" not in text and "refused" in text
