"""Headers inferred from the shapes of their fields, on a corpus of layouts the library does not hold: each file of
tests/logs/layouts is written in a framework's or daemon's default layout, and expected.json gives the time (UTC),
level and message of every line."""

import datetime
import json
import os

import pytest

from tessera import _core
from tessera.api import with_year_reference
from tessera.detect import detect_sample

HERE = os.path.join(os.path.dirname(__file__), "logs", "layouts")
with open(os.path.join(HERE, "expected.json"), encoding="utf-8") as f:
    EXPECTED = json.load(f)

# The files' modification time: times without a year (or without a date) are completed from it.
MODIFIED = datetime.datetime(2026, 6, 30, 12, tzinfo=datetime.timezone.utc)


def micros(text):
    if text is None:
        return None, False
    aware = text.endswith("Z")
    t = datetime.datetime.fromisoformat(text[:-1] if aware else text).replace(tzinfo=datetime.timezone.utc)
    return (t - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // datetime.timedelta(microseconds=1), \
        aware


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_inference_alone_reads_time_level_and_message_of_every_layout(name, tmp_path):
    path = tmp_path / (name + ".log")
    with open(os.path.join(HERE, name + ".log"), "rb") as f:
        data = f.read()
    path.write_bytes(data)
    os.utime(path, (MODIFIED.timestamp(), MODIFIED.timestamp()))
    # The library switched off: only the inferred header can explain the lines.
    found = detect_sample(data, layouts=())
    assert (found.name, found.share) == ("inferred", 1.0), found.describe()
    report = _core.inspect_sample(data, with_year_reference(found.to_request(), [str(path)]), 100)
    assert report["unparsed"] == 0
    got = [((r["time"], r["tz_aware"]), r["level"], r["message"]) for r in report["shown"]]
    want = [(micros(t), level, message) for t, level, message in EXPECTED[name]["records"]]
    assert got == want


def test_the_corpus_holds_the_layouts_it_claims():
    # Every layout carries a time, and most a level: the corpus tests what it is meant to.
    records = [r for layout in EXPECTED.values() for r in layout["records"]]
    assert len(EXPECTED) >= 25
    assert sum(1 for layout in EXPECTED.values() if any(r[1] for r in layout["records"])) >= 20
    assert all(r[0] is not None for layout in EXPECTED.values() if layout["layout"] for r in layout["records"]
               if not layout["layout"].startswith("Go logrus"))
