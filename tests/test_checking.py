"""`check_state` beyond matching: a state mined at its template limit, what `overflowed` means for a check, and the
lines the log format could not parse, mined by their text."""

import pytest

from conftest import make_request
from tessera import _core

STATE = {"config_hash": "h", "masks": "m", "tessera_version": "0.5.0", "log_format": "plain"}
# Shapes of 3 to 6 tokens, each with a word and a number that vary.
SHAPES = ["disk {} full {}", "user {} logged in {}", "job {} done after {} ms", "cache {} miss {}",
          "queue {} depth {} over limit", "retry {} of request {} in {} s", "worker {} up {}"]
WORDS = ["ann", "bob", "sda", "eve", "k-9", "db"]


def shaped(lines, seed=0):
    return "".join(SHAPES[(i * 5 + seed) % len(SHAPES)].format(WORDS[(i + seed) % len(WORDS)], i % 89, i % 7)
                   + "\n" for i in range(lines))


def save_state(write_log, tmp_path, text, max_templates):
    log = write_log(text)
    path = str(tmp_path / "s.json")
    mining = dict(make_request([])["mining"], max_templates=max_templates)
    mined = _core.mine(make_request([[log]], mining=mining, state=dict(STATE, save=path)))
    return log, path, mining, mined


@pytest.mark.parametrize("max_templates", [1, 3, 5])
def test_a_state_mined_at_its_limit_checks_its_own_log_without_new_templates(write_log, tmp_path, max_templates):
    log, path, mining, mined = save_state(write_log, tmp_path, shaped(700), max_templates)
    assert mined["runs"][0]["overflowed"] is True
    result = _core.check_state(make_request([[log]], mining=mining, state=dict(STATE, load=path)))
    assert result["new_templates"]["ids"] == []
    assert result["unmatched"] == [[]]
    # The pooled records are reported per token count, under the overflow templates of the model.
    assert list(result)[:4] == ["runs", "templates", "unmatched", "pooled"]
    pooled = dict(result["pooled"][0])
    assert pooled and sum(result["templates"]["runs"][0]["counts"]) == 700
    texts = result["templates"]["texts"]
    for tokens, records in pooled.items():
        wildcards = " ".join(["<*>"] * tokens)
        assert wildcards in result["model"]["texts"]
        assert result["templates"]["runs"][0]["counts"][texts.index(wildcards)] >= records
    assert result["runs"][0]["overflowed"] is True


def test_a_full_state_still_reports_a_record_of_a_token_count_its_pool_never_held(write_log, tmp_path):
    log, path, mining, _ = save_state(write_log, tmp_path, shaped(700), 3)
    new = write_log(shaped(50, 3) + "Segmentation fault (core dumped) at address 0x0 in module libc so\n")
    result = _core.check_state(make_request([[new]], mining=mining, state=dict(STATE, load=path)))
    assert result["new_templates"]["texts"] == ["Segmentation fault (core dumped) at address <HEX> in module libc so"]
    assert result["unmatched"] == [[(11, 1)]]
    assert result["pooled"][0] and sum(result["templates"]["runs"][0]["counts"]) == 51

def test_new_records_against_a_state_far_from_its_limit_are_no_overflow(write_log, tmp_path):
    # The state holds every shape; a check that finds new kinds of records reports them as new, the run is not
    # overflowed, and nothing says the state is at its limit.
    _, path, mining, mined = save_state(write_log, tmp_path, shaped(700), 1000)
    assert mined["runs"][0]["overflowed"] is False
    new = write_log(shaped(40, 1) + "kernel panic now\nkernel panic now\n")
    result = _core.check_state(make_request([[new]], mining=mining, state=dict(STATE, load=path)))
    assert result["new_templates"]["texts"] == ["kernel panic now"]
    assert result["unmatched"] == [[(3, 2)]]
    assert result["runs"][0]["overflowed"] is False
    assert "pooled" not in result
    # Matching keeps its own rule: records that fit no template are counted under "<*> <*> <*>", an overflow.
    matched = _core.match_state(make_request([[new]], mining=mining, state=dict(STATE, load=path)))
    assert matched["runs"][0]["overflowed"] is True and "pooled" not in matched


def test_a_state_whose_table_is_exactly_full_says_so_with_nothing_pooled(write_log, tmp_path):
    # Two shapes, a limit of two: the table is full though nothing went to a pool yet.
    text = "disk sda full 1\nuser ann logged in 2\n" * 5
    log, path, mining, mined = save_state(write_log, tmp_path, text, 2)
    assert mined["runs"][0]["overflowed"] is False
    result = _core.check_state(make_request([[log]], mining=mining, state=dict(STATE, load=path)))
    assert result["pooled"] == [[]]
    assert result["runs"][0]["overflowed"] is False


JSON_STATE = dict(STATE, log_format="json")
JSON_FORMAT = {"kind": "json", "message_keys": ["msg"], "time_keys": ["t"], "level_keys": ["level"],
               "join_unterminated": False, "multiline": False, "ts_format": None}
REGEX_FORMAT = {"kind": "regex", "pattern": r"^(?P<time>\S+) (?P<level>[A-Z]+) (?P<message>.*)$",
                "message_group": "message", "time_group": "time", "level_group": "level", "multiline": False,
                "ts_format": None}
MULTILINE_FORMAT = dict(REGEX_FORMAT, multiline=True)


@pytest.mark.parametrize("fmt, known, unread, templates", [
    # Crash lines without the log's header, appended to a JSON-lines log.
    (JSON_FORMAT, '{"msg": "user ann logged in", "t": 1, "level": "INFO"}\n',
     "panic: runtime error: index out of range [3]\nSegmentation fault (core dumped)\n"
     "Segmentation fault (core dumped)\n",
     {"Segmentation fault (core dumped)": 2, "panic: runtime error: index out of range [<NUM>]": 1}),
    # A JSON-lines log read with a regex state: every line is unread, and shown by its text.
    (REGEX_FORMAT, "2024-05-01T10:00:00Z INFO user ann logged in\n",
     '{"msg": "user bob logged in"}\n{"msg": "user eve logged in"}\n', {'{"msg": "user <*> logged in"}': 2}),
    # A continuation line before any record of a multi-line format.
    (MULTILINE_FORMAT, "2024-05-01T10:00:00Z INFO user ann logged in\n", "  at frame one\n",
     {"at frame one": 1}),
])
def test_lines_the_format_cannot_parse_are_mined_by_their_text(write_log, tmp_path, fmt, known, unread, templates):
    mining = dict(make_request([])["mining"])
    path = str(tmp_path / "s.json")
    _core.mine(make_request([[write_log(known * 3)]], format=fmt, state=dict(STATE, save=path)))
    log = write_log(unread + known)
    result = _core.check_state(make_request([[log]], format=fmt, mining=mining, state=dict(STATE, load=path)))
    got = result["unparsed_templates"]
    assert dict(zip(got["texts"], got["runs"][0]["counts"])) == templates
    assert result["runs"][0]["unparsed"] == sum(templates.values())
    # The first line of each is kept as its example, without level or time.
    assert got["runs"][0]["examples"][0] in unread
    assert got["runs"][0]["levels"] == [{}] * len(templates)
    assert result["new_templates"]["ids"] == []
