"""Key fields: named groups of a header kept in front of the message (`key_groups` of a regex format, `key=` of the
API, `--key` of the command line), so that the same words of two programs make two templates; a state mined with
keys is matched and checked with the same keys."""

import json
import os
import subprocess
import sys

import pytest

import tessera
from tessera import _core
from tessera.formats import Format

PYTHON = os.path.join(os.path.dirname(__file__), "..", "python")

# su and sshd say the same words; cron says its own. The pid of sshd is a group of the syslog layout, not a key.
AUTH_LOG = "".join(
    f"Mar  1 10:{i:02}:00 web1 {prog}: session opened for user {user} by (uid=0)\n"
    for i, (prog, user) in enumerate([("su", "root"), ("sshd[811]", "alice"), ("su", "bob"), ("sshd[812]", "root"),
                                      ("cron[9]", "root"), ("su", "carol")])
)


def texts(result):
    return sorted((t.text, t.count) for t in result.templates)


@pytest.fixture
def auth_log(tmp_path):
    path = tmp_path / "auth.log"
    path.write_text(AUTH_LOG)
    return path


def test_a_key_field_splits_the_templates_of_the_programs(auth_log):
    plain = tessera.mine(auth_log, format="syslog")
    assert texts(plain) == [("session opened for user <*> by (uid=<NUM>)", 6)]
    keyed = tessera.mine(auth_log, format="syslog", key="program")
    assert texts(keyed) == [("cron session opened for user root by (uid=<NUM>)", 1),
                            ("sshd session opened for user <*> by (uid=<NUM>)", 2),
                            ("su session opened for user <*> by (uid=<NUM>)", 3)]
    # Two keys, in the order given; the keyed format is what the request carries.
    both = Format.of("syslog").keyed(["host", "program"])
    assert both.request()["key_groups"] == ["host", "program"]
    shown = _core.inspect_sample(auth_log.read_bytes(), both.request(), 2)["shown"]
    assert [r["message"] for r in shown] == ["web1 su session opened for user root by (uid=0)",
                                             "web1 sshd session opened for user alice by (uid=0)"]
    # The chunked strategy reads the same records.
    chunked = tessera.mine(auth_log, format="syslog", key="program", strategy="chunked", chunk_bytes=100, threads=2)
    assert texts(chunked) == texts(keyed)


@pytest.mark.parametrize("fmt,key,message", [
    ("syslog", "prog", r"no group named 'prog' to key templates by \(its groups: pri, time, host, program, pid, "
                       r"message\)"),
    ("plain", "program", "the plain format has none"),
    ("json", ["level"], "the json format has none"),
])
def test_a_key_the_format_cannot_give_is_refused(auth_log, fmt, key, message):
    with pytest.raises(ValueError, match=message):
        tessera.mine(auth_log, format=fmt, key=key)


def test_a_keyed_state_is_matched_and_checked_with_its_keys(auth_log, tmp_path):
    state = tmp_path / "auth.json"
    tessera.mine(auth_log, format="syslog", key="program", save=state)
    assert json.loads(tessera.api.saved_header(state)["format"])["key_groups"] == ["program"]
    # Without `key` (and even with the format given without keys) the state's keys are used: every record fits.
    for fmt in (None, "syslog"):
        matched = tessera.match(auth_log, state=state, format=fmt)
        assert (matched.unmatched_records, sorted(t.count for t in matched.templates)) == (0, [1, 2, 3])
    assert tessera.check(auth_log, state=state).passed
    # Other keys would read records that no template of the state fits: refused.
    with pytest.raises(ValueError, match=r"mined with key fields \['program'\], \['host'\] given"):
        tessera.match(auth_log, state=state, key="host")
    # A state mined without keys is not matched with keys either.
    unkeyed = tmp_path / "plain.json"
    tessera.mine(auth_log, format="syslog", save=unkeyed)
    with pytest.raises(ValueError, match=r"mined with key fields none, \['program'\] given"):
        tessera.check(auth_log, state=unkeyed, key=["program"])
    # Mining on from the keyed state keeps its keys.
    more = tessera.mine(auth_log, format="syslog", load=state)
    assert [text.split()[0] for text, _ in texts(more)] == ["cron", "sshd", "su"]


def test_the_command_line_takes_repeated_keys_and_a_states_own(auth_log, tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.abspath(PYTHON), os.environ.get("PYTHONPATH", "")]))

    def cli(*args):
        return subprocess.run([sys.executable, "-m", "tessera", *args], capture_output=True, text=True, timeout=120,
                              env=env, cwd=tmp_path)

    state = str(tmp_path / "s.json")
    mined = cli("mine", str(auth_log), "--format", "syslog", "--key", "program", "--key", "host", "--save", state,
                "--json")
    assert mined.returncode == 0, mined.stderr
    assert sorted(t["text"] for t in json.loads(mined.stdout)["templates"]) == [
        "cron web1 session opened for user root by (uid=<NUM>)", "sshd web1 session opened for user <*> by (uid=<NUM>)",
        "su web1 session opened for user <*> by (uid=<NUM>)"]
    # Detection, then a key of the detected layout.
    detected = cli("mine", str(auth_log), "--key", "program", "--json")
    assert detected.returncode == 0 and len(json.loads(detected.stdout)["templates"]) == 3, detected.stderr
    matched = cli("match", str(auth_log), "--state", state, "--json")
    assert matched.returncode == 0 and json.loads(matched.stdout)["unmatched"] == [], matched.stderr
    refused = cli("check", str(auth_log), "--state", state, "--key", "program")
    assert (refused.returncode, refused.stderr.splitlines()[-1] + "\n") == (
        2, "tessera: --key: the state was mined with key fields ['program', 'host'], ['program'] given: a record is "
           "matched with the fields its templates begin with (leave key out to use the state's)\n")
    unknown = cli("mine", str(auth_log), "--format", "syslog", "--key", "prog")
    assert unknown.returncode == 2 and "no group named 'prog'" in unknown.stderr


@pytest.mark.parametrize("edit,error,message", [
    ({"key_groups": ["program", "prog"]}, _core.CoreFormatError, "invalid format: pattern has no named group 'prog'"),
    ({"key_groups": "program"}, TypeError, "key_groups must be"),
    ({"level_aliases": {"#": "WARNING"}}, _core.CoreConfigError, "level alias '#': unknown level 'WARNING'"),
    ({"level_aliases": {"#": 4}}, TypeError, "level name must be"),
    ({"level_aliases": [("#", "WARN")]}, TypeError, "level_aliases must be"),
    ({"level_aliases": {" ": "WARN"}}, _core.CoreFormatError, "invalid format: level alias ' ' is blank"),
])
def test_the_engine_refuses_bad_keys_and_level_aliases(edit, error, message):
    fmt = {**Format.of("syslog").request(), **edit}
    with pytest.raises(error, match=message):
        _core.inspect_sample(AUTH_LOG.encode(), fmt, 1)


def test_without_keys_and_aliases_the_format_dict_is_unchanged():
    # States saved before keys existed describe their format with the same text: no new key appears unasked.
    fmt = Format.of("syslog")
    assert "key_groups" not in fmt.request() and "level_aliases" not in fmt.request()
    assert fmt.keyed([]).describe() == fmt.describe()
